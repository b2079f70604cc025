/*
 * Tests AssetDownloader::ensure, which fetches one file named by a Descriptor from a local
 * registry into a destination path. The fixture serves a small lexicon.json, builds descriptors
 * that point at it, and runs each call with standard streams captured. The cases cover both
 * transfer modes, the refusal to write through a symbolic link, skipping the network when the file
 * already exists, and leaving the destination alone on an HTTP error or a writer failure. Offline
 * mode is shown to block both ensure and fetchData before any request is sent.
 */
#include "Sonalith/Shared/Download/AssetDownloader.hpp"

#include "DownloadTestSupport.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::readFile;
using downloadtest::writeFile;
using testsupport::LocalRegistry;

// Registry repository under which the fixture publishes lexicon.json; descriptor builds the file's
// URL from it through LocalRegistry::filePath.
constexpr const char* kAssetsRepo = "Quenwave/assets";

class AssetDownloaderTest : public downloadtest::RegistryFixture {
protected:
    // The base SetUp runs first because registry and scratch, used just below, come from
    // RegistryFixture.
    void SetUp() override {
        RegistryFixture::SetUp();
        registry.addFile(kAssetsRepo, "lexicon.json", "{\"word\":\"w\"}");
        destination = scratch / "cache" / "lexicon.json";
    }

    // Fields follow Descriptor's order: the display name that appears in error messages, the
    // file's URL on the registry, the destination, the skip flag, and the transfer mode, moved in
    // since it is taken by value.
    AssetDownloader::Descriptor descriptor(bool skipIfExists, AssetDownloader::TransferMode mode) {
        return {"English lexicon", registry.baseUrl() + LocalRegistry::filePath(kAssetsRepo, "lexicon.json"), destination,
                skipIfExists, std::move(mode)};
    }

    // Returns whatever ensure returns, with its standard output and error collected in captured.
    fs::path ensure(const AssetDownloader::Descriptor& d) {
        fs::path result;
        downloadtest::captureInto(captured, [&] { result = AssetDownloader::ensure(d, session, logger); });
        return result;
    }

    fs::path destination;
    net::HttpSession session;
    AppLogger logger{"AssetDownloader"};
    testing::CapturedStreams captured;
};

// The second call overwrites the "old" content, so with skipIfExists false an existing file is
// replaced in data mode and in file mode alike.
TEST_F(AssetDownloaderTest, fetchesWithEitherTransferMode) {
    EXPECT_EQ(ensure(descriptor(false, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()))), destination);
    EXPECT_EQ(readFile(destination), "{\"word\":\"w\"}");
    writeFile(destination, "old");
    ensure(descriptor(false, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())));
    EXPECT_EQ(readFile(destination), "{\"word\":\"w\"}");
}

// The destination is made a symlink to another file. File mode must throw instead of writing
// through or replacing the link, must leave the target's content alone, and must leave nothing
// else in the folder, so no temporary file survives the refusal.
TEST_F(AssetDownloaderTest, fileModeNeverReplacesALinkAtTheDestination) {
    const fs::path target = scratch / "elsewhere.json";
    writeFile(target, "theirs");
    fs::create_directories(destination.parent_path());
    fs::create_symlink(target, destination);
    const auto fileMode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover());
    EXPECT_THAT([&] { ensure(descriptor(false, fileMode)); },
                ::testing::ThrowsMessage<fs::filesystem_error>(::testing::StrEq(
                    "filesystem error: refusing to replace what is not a regular file: File exists [" +
                    destination.string() + "]")));
    EXPECT_TRUE(fs::is_symlink(destination));
    EXPECT_EQ(readFile(target), "theirs");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(destination.parent_path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{destination});
}

// With skipIfExists true and a file already present, ensure returns without any request: the
// registry counts zero even though the file is gone from the server.
TEST_F(AssetDownloaderTest, existingFileIsKeptWhenAskedEvenIfTheServerIsGone) {
    writeFile(destination, "local");
    registry.removeFile(kAssetsRepo, "lexicon.json");
    ensure(descriptor(true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())));
    EXPECT_EQ(readFile(destination), "local");
    EXPECT_EQ(registry.requestCount(), 0u);
}

// A 404 from the registry becomes AssetDownloader::Error naming the descriptor's display name, and
// the existing local file keeps its content.
TEST_F(AssetDownloaderTest, errorStatusLeavesTheDestinationAlone) {
    writeFile(destination, "local");
    registry.removeFile(kAssetsRepo, "lexicon.json");
    EXPECT_THAT([&] { ensure(descriptor(false, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()))); },
                ::testing::ThrowsMessage<AssetDownloader::Error>(
                    ::testing::StrEq("Unexpected response (status 404) while downloading English lexicon")));
    EXPECT_EQ(readFile(destination), "local");
}

// A writer that throws reaches the caller as a std::runtime_error carrying the writer's own
// message, and since the writer wrote nothing, the destination still does not exist afterwards.
TEST_F(AssetDownloaderTest, writerErrorIsThrownWithoutTheCachedLine) {
    const auto failing = AssetDownloader::TransferMode::data(
        [](const std::string&, const fs::path&) { throw std::runtime_error("disk full"); });
    std::string error;
    // Streams are captured directly here, not through the ensure helper, so that the try/catch can
    // sit inside the captured call.
    captured = testing::captureStandardStreams([&] {
        try {
            AssetDownloader::ensure(descriptor(false, failing), session, logger);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "disk full");
    EXPECT_FALSE(fs::exists(destination));
}

// Offline mode is switched on through HFClient. The blocked message names the operation as
// fetchFile with the display name, fetchData is refused with DownloadError as well, and no request
// reaches the registry.
TEST_F(AssetDownloaderTest, offlineModeIsHonoured) {
    HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { ensure(descriptor(false, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()))); },
                ::testing::ThrowsMessage<DownloadError>(
                    ::testing::StrEq("Sonalith offline mode: fetchFile(English lexicon) blocked")));
    EXPECT_THROW(AssetDownloader::fetchData(registry.baseUrl() + "/x", "x", session, logger), DownloadError);
    EXPECT_EQ(registry.requestCount(), 0u);
}

}  // namespace
}  // namespace sonalith
