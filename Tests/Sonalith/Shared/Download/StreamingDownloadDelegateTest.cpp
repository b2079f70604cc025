/*
 * Checks that a download of a file listed without a size stops at a fixed bound when the server
 * sends more. Each case registers a 20,000-byte file and lets a hook change how the local registry
 * serves it. It then streams the file into a partial file through the delegate. Every case expects
 * a network error, no finished result, the size-mismatch message, and either no file or exactly
 * the first bytes kept.
 */
#include "Sonalith/Shared/Download/StreamingDownloadDelegate.hpp"

#include "DownloadTestSupport.hpp"
#include "Platform/Net/NetError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::readFile;
using testsupport::LocalRegistry;

constexpr const char* kRepo = "Quenwave/delegate-test";
// The bound under test; the expected message quotes 4096, so both must change together.
constexpr std::int64_t kUnlistedLimit = 4096;

// Makes size bytes of repeating letters, 'a' + 7i mod 26, so a kept prefix can be compared byte
// for byte: index 0 gives 'a', 1 gives 'h', 4 gives 'c'.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

// A file listed without a size, against a server that sends more than the bound for such files.
struct UnlistedCase {
    const char* name;
    // Runs after the file is added and is given that file's repo path, so it can change how the
    // registry serves it.
    std::function<void(LocalRegistry&, const std::string& path)> misbehave;
    std::optional<std::size_t> bytesKept;  // what the file holds once refused; none: no file made
};

class StreamingDownloadDelegateUnlistedTest : public downloadtest::RegistryFixture,
                                              public ::testing::WithParamInterface<UnlistedCase> {};

TEST_P(StreamingDownloadDelegateUnlistedTest, neverGrowsPastTheBoundForFilesWithoutASize) {
    const std::string content = pattern(20'000);
    registry.addFile(kRepo, "weights.bin", content);
    GetParam().misbehave(registry, LocalRegistry::filePath(kRepo, "weights.bin"));
    const fs::path target = scratch / "weights.bin.partial";
    StreamingDownloadDelegate delegate(target, 0, {}, {}, -1, kUnlistedLimit);
    net::HttpRequest request;
    request.url = registry.baseUrl() + LocalRegistry::filePath(kRepo, "weights.bin");
    EXPECT_THROW(net::HttpSession().stream(request, delegate), net::NetError);
    EXPECT_EQ(delegate.finish(), nullptr);
    EXPECT_EQ(delegate.sizeMismatch(), "no listed size and more than 4096 bytes, the most taken without one");
    // An empty bytesKept means the refusal came before any write, so the partial file must not
    // exist at all.
    if (const auto kept = GetParam().bytesKept) {
        EXPECT_EQ(readFile(target), content.substr(0, *kept));
    } else {
        EXPECT_FALSE(fs::exists(target));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, StreamingDownloadDelegateUnlistedTest,
    ::testing::Values(
        // The announced length alone refuses the answer: nothing is written.
        UnlistedCase{"announcedLength", [](LocalRegistry&, const std::string&) {}, std::nullopt},
        // A body without a length is cut at the bound.
        UnlistedCase{"endlessBody",
                     [](LocalRegistry& registry, const std::string& path) {
                         registry.addFault({.path = path,
                                            .action = LocalRegistry::FaultAction::longUnannouncedBody,
                                            .bytes = 1'000'000});
                     },
                     static_cast<std::size_t>(kUnlistedLimit)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
