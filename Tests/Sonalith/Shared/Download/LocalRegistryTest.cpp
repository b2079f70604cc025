// The test registry's request counts: a count that can never be anything but 0 would let an
// assertion of "nothing fetched" hold whatever the code does, so such a count is refused.
#include "Support/LocalRegistry.hpp"

#include "DownloadTestSupport.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

using testsupport::LocalRegistry;

const std::string kCountedRepo = "Quenwave/counted";
const std::string kCountedMount = "/api/local-models/hub";

class LocalRegistryCountTest : public downloadtest::RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        registry.setMountPath(kCountedMount);
        registry.addFile(kCountedRepo, "Encoder.mlmodelc/model.mil", "program");
        registry.addFile(kCountedRepo, "vocab.json", "{}");
        ModelRegistry::setBaseURL(registry.baseUrl() + kCountedMount);
    }

    void fetch(const std::string& path) {
        (void)ModelHub::fetchFile(ModelRegistry::resolveModel(kCountedRepo, path), path, 1, 0.0);
    }
};

TEST_F(LocalRegistryCountTest, countsFileFetchesUnderTheMountPath) {
    fetch("Encoder.mlmodelc/model.mil");
    fetch("vocab.json");
    fetch("vocab.json");
    EXPECT_EQ(registry.fileRequestCount(kCountedRepo), 3u);
    EXPECT_EQ(registry.fileRequestCount(kCountedRepo, "Encoder.mlmodelc/"), 1u);
    EXPECT_EQ(registry.fileRequestCount(kCountedRepo, "vocab.json"), 2u);
    EXPECT_EQ(registry.requestCount(), 3u);
    EXPECT_EQ(registry.requestCount(kCountedMount + LocalRegistry::filePath(kCountedRepo, "vocab.json")), 2u);

    // A file taken off the registry was served once: its earlier fetches still count.
    registry.removeFile(kCountedRepo, "vocab.json");
    EXPECT_EQ(registry.fileRequestCount(kCountedRepo, "vocab.json"), 2u);
}

TEST_F(LocalRegistryCountTest, aCountThatCanNeverMatchIsRefused) {
    EXPECT_THAT([&] { (void)registry.fileRequestCount("Quenwave/never-served"); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                    "fileRequestCount: the registry never served a file of \"Quenwave/never-served\" at a path "
                    "starting with \"\"")));
    EXPECT_THROW((void)registry.fileRequestCount(kCountedRepo, "Decoder.mlmodelc/"), std::invalid_argument);
    // The path a file is fetched from when no mount path is set.
    EXPECT_THAT([&] { (void)registry.requestCount("/" + kCountedRepo + "/resolve"); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                    "requestCount: \"/Quenwave/counted/resolve\" lies outside the mount path \"" + kCountedMount +
                    "\"; count files with fileRequestCount")));
}

}  // namespace
}  // namespace sonalith
