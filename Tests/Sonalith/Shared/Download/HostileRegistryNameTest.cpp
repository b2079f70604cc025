// A registry's names reach messages and log lines through every part of the download code: the
// lister, the file downloader, the hub and the asset downloader. Each path is driven here with
// names built to forge a log line or to drive the terminal; each shows them printable.
#include "DownloadTestSupport.hpp"

#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/HostileNames.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::HostileName;
using testsupport::LocalRegistry;

// Parameterised over hostile names: raw is what the registry serves, and shown is the printable
// form expected in messages and log lines. The references bind to the parameter gtest holds for
// the test.
class HostileRegistryNameTest : public downloadtest::RegistryFixture,
                                public ::testing::WithParamInterface<HostileName> {
protected:
    // The remote path of the kokoro repository, which ModelHub::downloadSubdirectory fetches from.
    const std::string repo = Repo(Repo::kokoro).remotePath();
    const std::string& raw = GetParam().raw;
    const std::string& shown = GetParam().shown;

    // Fetches the "voices" folder; the log lines of `category` are kept in `lines`.
    void downloadVoices(const std::string& category) {
        sonalith::testing::LogRecorder recorder(category);
        try {
            downloadtest::captureInto(captured, [&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", scratch); });
        } catch (...) {
            lines = recorder.lines();
            throw;
        }
        lines = recorder.lines();
    }

    // Standard error holds the logger's own lines only, each whole and free of control bytes.
    void expectOnlyLoggerLines() const {
        // Each line must be a timestamped WARN, ERROR or FAULT line of a Sonalith category, so any
        // text a name pushes onto a line of its own fails the match. It is static, so the pattern
        // is compiled only once.
        static const std::regex loggerLine(
            R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}\] \[(WARN|ERROR|FAULT)\] \[Sonalith\.[A-Za-z]+\] .*)");
        std::istringstream text(captured.standardError);
        for (std::string line; std::getline(text, line);) {
            EXPECT_TRUE(std::regex_match(line, loggerLine)) << line;
            EXPECT_FALSE(testsupport::holdsControlByte(line)) << line;
        }
        // The recorded lines never pass through the regex, so here they are checked only for
        // control bytes.
        for (const auto& line : lines) EXPECT_FALSE(testsupport::holdsControlByte(line)) << line;
    }

    testing::CapturedStreams captured;
    std::vector<std::string> lines;
};

// The listed file answers 404; the failure message quotes the name in printable form, and it uses
// a typographic apostrophe.
TEST_P(HostileRegistryNameTest, aListedFileTheRegistryCannotServe) {
    registry.setListingOverride(
        repo, "voices", nlohmann::json::array({{{"type", "file"}, {"path", "voices/" + raw}, {"size", 5}}}).dump());
    EXPECT_THAT([&] { downloadVoices("DownloadUtils"); },
                ThrowsMessage<DownloadError>(StrEq("Failed to download voices/" + shown +
                                                   ": The operation couldn\u2019t be completed. (HTTP error 404.)")));
    expectOnlyLoggerLines();
}

// The test server cannot route a request whose path holds a line feed or a carriage return, so the
// paths that need the server to answer for the hostile name itself take the names it can carry;
// DownloadErrorTest shows every factory with every name.
class HostileRoutedNameTest : public HostileRegistryNameTest {};

// A listedSize of 100 against the five-byte body "voice" fails the size check. The warning for
// attempt 1 quotes the error that ends in a period and then adds its own, hence "cache it.."
// before "Retrying in".
TEST_P(HostileRoutedNameTest, aFileOfAnotherSizeThanListed) {
    registry.addFile(repo, "voices/" + raw, "voice", {.listedSize = 100});
    EXPECT_THAT([&] { downloadVoices("DownloadUtils"); },
                ThrowsMessage<DownloadError>(StrEq("Downloaded artifact for voices/" + shown +
                                                   " is invalid (size mismatch (expected 100 bytes, got 5)); "
                                                   "refusing to cache it.")));
    EXPECT_THAT(lines, Contains(StartsWith("WARN Download attempt 1 for voices/" + shown +
                                           " failed: Downloaded artifact for voices/" + shown +
                                           " is invalid (size mismatch (expected 100 bytes, got 5)); refusing to "
                                           "cache it.. Retrying in ")));
    expectOnlyLoggerLines();
}

TEST_P(HostileRoutedNameTest, aFolderTheRegistryRateLimits) {
    registry.addFile(repo, "voices/" + raw + "/a.bin", "voice");
    // The folder's listing answers 429 for up to ten requests, and the resulting rate-limit
    // message quotes the folder path in printable form.
    registry.addFault({.path = LocalRegistry::listingPath(repo, "voices/" + raw), .status = 429, .times = 10});
    EXPECT_THAT([&] { downloadVoices("HFTreeLister"); },
                ThrowsMessage<DownloadError>(StrEq("Hugging Face rate limit encountered: Rate limited while listing "
                                                   "files in voices/" + shown + " (HTTP 429)")));
    expectOnlyLoggerLines();
}

TEST_P(HostileRoutedNameTest, aFolderAnsweredWithAWebPage) {
    registry.addFile(repo, "voices/" + raw + "/a.bin", "voice");
    // The page repeats the raw name after a line feed, and the quoted body shows that line feed as
    // the escape \x0A.
    registry.addFault({.path = LocalRegistry::listingPath(repo, "voices/" + raw), .status = 200,
                       .body = "<html>\n" + raw, .contentType = "text/html", .times = 10});
    EXPECT_THAT([&] { downloadVoices("HFTreeLister"); },
                ThrowsMessage<DownloadError>(StrEq("HuggingFace returned HTML instead of JSON for voices/" + shown +
                                                   " (rate limit or server issue): <html>\\x0A" + shown)));
    expectOnlyLoggerLines();
}

// A folder whose path lies outside voices is skipped with exactly one warning that names it, and
// the download itself succeeds.
TEST_P(HostileRegistryNameTest, aFolderListedOutsideTheOneListed) {
    registry.setListingOverride(repo, "voices", nlohmann::json::array({{{"type", "directory"}, {"path", raw}}}).dump());
    downloadVoices("HFTreeLister");
    EXPECT_EQ(lines, std::vector<std::string>{"WARN Skipping folder " + shown + " listed outside voices"});
    expectOnlyLoggerLines();
}

TEST_P(HostileRegistryNameTest, anAssetTheRegistryCannotServe) {
    // The description is the hostile name; fetching the missing remote file ends in a 404 error
    // that quotes the description in printable form.
    const AssetDownloader::Descriptor descriptor{
        .description = raw,
        .remoteURL = registry.baseUrl() + LocalRegistry::filePath(repo, "missing.bin"),
        .destinationURL = scratch / "missing.bin",
        .skipIfExists = false,
        .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
    };
    const AppLogger logger("AssetDownloader");
    const net::HttpSession session;
    EXPECT_THAT([&] { downloadtest::captureInto(captured, [&] { AssetDownloader::ensure(descriptor, session, logger); }); },
                ThrowsMessage<AssetDownloader::Error>(StrEq("Unexpected response (status 404) while downloading " + shown)));
    expectOnlyLoggerLines();
}

INSTANTIATE_TEST_SUITE_P(Names, HostileRegistryNameTest, ::testing::ValuesIn(testsupport::hostileNames()),
                         [](const auto& info) { return std::string(info.param.label); });

// Keeps only the names with no carriage return or line feed, which are the ones the test server
// can route.
std::vector<HostileName> routedNames() {
    std::vector<HostileName> names;
    for (auto& name : testsupport::hostileNames()) {
        if (name.raw.find_first_of("\r\n") == std::string::npos) names.push_back(std::move(name));
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileRoutedNameTest, ::testing::ValuesIn(routedNames()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sonalith
