/*
 * Drives HFTreeLister::listTree against a local registry from RegistryFixture. The tests cover the
 * order of listed files, pagination, the include predicate, malformed entries, and the limits on
 * depth, pages, entries and page bytes. They also cover the errors raised for rate limits, markup,
 * unsafe paths, foreign next links and offline mode. The list helper makes the production call
 * with the shared HFClient session's fetch. Each test first shapes the registry through files,
 * page size, listing overrides and faults, then checks the returned RemoteFile list, the messages,
 * and the requests the registry counted.
 */
#include "Sonalith/Shared/Download/HFTreeLister.hpp"

#include "DownloadTestSupport.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using testsupport::LocalRegistry;

// Every test lists this repository; the offline test expects its name inside the blocked API path.
constexpr const char* kListedRepo = "Quenwave/lister-test";

class HFTreeListerTest : public downloadtest::RegistryFixture {
protected:
    // startingAt names the folder to list, with an empty string meaning the repository root;
    // limits defaults to HFTreeLister's own defaults.
    std::vector<RemoteFile> list(const std::string& startingAt = "", HFTreeLister::IncludePredicate include = {},
                                 const HFTreeLister::Limits& limits = {}) {
        // An empty predicate is replaced by one that keeps every file and folder.
        if (!include) include = [](const std::string&, bool) { return true; };
        return HFTreeLister::listTree(kListedRepo, startingAt, include, HFTreeLister::fetch(HFClient::session()), limits);
    }

    // The listing must end in invalidResponse (with its reason logged), never in a crash or a hang.
    void expectInvalidResponse(const HFTreeLister::Limits& limits = {}) {
        // Both streams are captured so the logged reason can be checked without cluttering the
        // test output.
        const auto captured = testing::captureStandardStreams([&] {
            EXPECT_THAT([&] { list("", {}, limits); },
                        ::testing::ThrowsMessage<DownloadError>(
                            ::testing::StrEq("Received an invalid response from Hugging Face.")));
        });
        EXPECT_THAT(captured.standardError, ::testing::HasSubstr("giving up"));
    }
};

// A folder's files are placed where the folder was listed, between a.json and c.txt, not after all
// top-level files; each size is the byte count of the stored content.
TEST_F(HFTreeListerTest, folderFilesStandWhereTheFolderWasListed) {
    registry.addFile(kListedRepo, "a.json", "{}");
    registry.addFile(kListedRepo, "b/inner.bin", "1234");
    registry.addFile(kListedRepo, "c.txt", "abc");
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 2}, {"b/inner.bin", 4}, {"c.txt", 3}}));
}

// With two entries per page, the root holds five files plus folder w, six entries in all, and
// needs 3 pages, while w's three files need 2. That gives the 3 + 2 listing requests counted, and
// the paths come out in that order.
TEST_F(HFTreeListerTest, followsPagesOfOneFolderAndItsSubfolders) {
    registry.setPageSize(2);
    for (const char* name : {"a", "b", "c", "d", "e"}) registry.addFile(kListedRepo, std::string(name) + ".bin", name);
    registry.addFile(kListedRepo, "w/1.bin", "1");
    registry.addFile(kListedRepo, "w/2.bin", "2");
    registry.addFile(kListedRepo, "w/3.bin", "3");
    const auto files = list();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "w/1.bin", "w/2.bin", "w/3.bin"}));
    EXPECT_EQ(registry.requestCount(LocalRegistry::listingPath(kListedRepo, "")), 3u + 2u);
}

// The predicate gets each entry's path and whether it is a folder; a refused folder is dropped
// without its listing ever being fetched, as the zero count shows.
TEST_F(HFTreeListerTest, folderRefusedByThePredicateIsNeverRequested) {
    registry.addFile(kListedRepo, "skip/x.bin", "x");
    registry.addFile(kListedRepo, "keep.bin", "k");
    const auto files = list("", [](const std::string& path, bool isDirectory) { return !isDirectory || path != "skip"; });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"keep.bin", 1}}));
    EXPECT_EQ(registry.requestCount(LocalRegistry::listingPath(kListedRepo, "skip")), 0u);
}

// An entry with no size, or with the fractional size 12.5, is kept with size -1. An entry with no
// path and one of type "link" are dropped, and the remaining order is kept.
TEST_F(HFTreeListerTest, missingSizePathOrUnknownTypeAreHandled) {
    registry.setListingOverride(kListedRepo, "",
                                R"([{"type":"file","path":"nosize.bin"},{"type":"file"},{"type":"link","path":"l"},)"
                                R"({"type":"file","path":"f.bin","size":12.5},{"type":"file","path":"g.bin","size":7}])");
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"nosize.bin", -1}, {"f.bin", -1}, {"g.bin", 7}}));
}

// The next link points back at the page just fetched. The lister keeps that page's entry, stops
// after 1 page, and warns on standard error instead of failing.
TEST_F(HFTreeListerTest, repeatingCursorStopsWithAWarning) {
    const std::string self = registry.baseUrl() + LocalRegistry::listingPath(kListedRepo, "");
    registry.setListingOverride(kListedRepo, "", R"([{"type":"file","path":"a.bin","size":1}])", "<" + self + ">; rel=\"next\"");
    std::vector<RemoteFile> files;
    const auto captured = testing::captureStandardStreams([&] { files = list(); });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.bin", 1}}));
    EXPECT_THAT(captured.standardError,
                ::testing::HasSubstr("Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s).\n"));
}

// A 503 is reported as a rate limit. The message names the folder when one is being listed, "in
// weights", and says only "listing files" at the root.
TEST_F(HFTreeListerTest, rateLimitOnASecondPageNamesTheFolder) {
    registry.setPageSize(1);
    registry.addFile(kListedRepo, "weights/1.bin", "1");
    registry.addFile(kListedRepo, "weights/2.bin", "2");
    // The first page is served, the second (same path, with a cursor) answers 503.
    registry.addFault({.path = LocalRegistry::listingPath(kListedRepo, "weights"), .query = "cursor=1", .status = 503});
    EXPECT_THAT([&] { list("weights"); },
                ::testing::ThrowsMessage<DownloadError>(
                    ::testing::StrEq("Hugging Face rate limit encountered: Rate limited while listing files in weights (HTTP 503)")));
    // This fault is added after the first check, so now the root listing answers 503 on its very
    // first page.
    registry.addFault({.path = LocalRegistry::listingPath(kListedRepo, ""), .status = 503});
    EXPECT_THAT([&] { list(); }, ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                                     "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)")));
}

// A 200 with an HTML body is raised as htmlErrorResponse, with an empty path for the root. A 404
// carrying a JSON object is the generic invalid-response error.
TEST_F(HFTreeListerTest, htmlPageAndNonArrayAreRefused) {
    registry.addFault({.path = LocalRegistry::listingPath(kListedRepo, ""), .status = 200, .body = "<!DOCTYPE html><p>busy</p>",
                       .contentType = "text/html"});
    try {
        list();
        FAIL() << "expected an HTML refusal";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind, DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(error.path, "");
    }
    registry.addFault({.path = LocalRegistry::listingPath(kListedRepo, ""), .status = 404, .body = R"({"error":"nope"})"});
    EXPECT_THAT([&] { list(); }, ::testing::ThrowsMessage<DownloadError>(
                                     ::testing::StrEq("Received an invalid response from Hugging Face.")));
}

// Parent steps, absolute paths, "." segments and a backslash are each refused as unsafePath. The
// C++ literal "a\\\\b" puts two backslashes into the JSON, which decode to a single one.
TEST_F(HFTreeListerTest, unsafeListedPathsAreRefused) {
    for (const char* bad : {"../x", "/etc/passwd", "a/./b", "a\\\\b"}) {
        registry.setListingOverride(kListedRepo, "", std::string(R"([{"type":"file","path":")") + bad + R"(","size":1}])");
        try {
            list();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind, DownloadError::Kind::unsafePath) << bad;
        }
    }
}

TEST_F(HFTreeListerTest, folderListedOutsideItsParentIsNotEntered) {
    // A listing that names itself as its own sub-folder must not send the walk in circles.
    registry.setListingOverride(kListedRepo, "loop", R"([{"type":"directory","path":"loop"},{"type":"file","path":"loop/a.bin","size":1}])");
    std::vector<RemoteFile> files;
    testing::captureStandardStreams([&] { files = list("loop"); });
    // The self-named folder is skipped, yet the file listed under it is still returned.
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"loop/a.bin", 1}}));
}

// A next link on another origin ends the listing after the first page: the other registry receives
// no request, and the single request made carries the bearer token.
TEST_F(HFTreeListerTest, nextPageOnAnotherOriginIsNotFollowedAndGetsNoToken) {
    downloadtest::ScopedEnvironment token("HF_TOKEN", "secret-token");
    // other is built with the same certificate as registry, so only the origin of the next link
    // differs.
    LocalRegistry other(registry.certificate());
    other.addFile(kListedRepo, "stolen.bin", "x");
    registry.setListingOverride(kListedRepo, "", R"([{"type":"file","path":"a.bin","size":1}])",
                                "<" + other.baseUrl() + LocalRegistry::listingPath(kListedRepo, "") + ">; rel=\"next\"");
    std::vector<RemoteFile> files;
    testing::captureStandardStreams([&] { files = list(); });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.bin", 1}}));
    EXPECT_EQ(other.requestCount(), 0u);
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0].headers.at("authorization"), "Bearer secret-token");
}

// Each folder holds one deeper folder; the walk makes maxDepth + 1 listing requests, the root and
// one per level up to the limit, and then fails.
TEST_F(HFTreeListerTest, endlessNestingStopsAtTheDepthLimit) {
    registry.setEndlessNesting(kListedRepo);
    expectInvalidResponse();
    EXPECT_EQ(registry.requestCount(), static_cast<std::size_t>(HFTreeLister::Limits{}.maxDepth) + 1);
}

// Forty nested levels stay within the default depth limit, and the deep file still comes between
// a.bin and z.bin, in registry order.
TEST_F(HFTreeListerTest, nestingWithinTheLimitKeepsRegistryOrder) {
    registry.addFile(kListedRepo, "a.bin", "a");
    std::string deep;
    for (int level = 0; level < 40; ++level) deep += "d/";
    registry.addFile(kListedRepo, deep + "x.bin", "x");
    registry.addFile(kListedRepo, "z.bin", "z");
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.bin", 1}, {deep + "x.bin", 1}, {"z.bin", 1}}));
}

// Every page links to yet another; with maxPages set to 25, exactly 25 pages are fetched before
// the listing fails.
TEST_F(HFTreeListerTest, endlessNextLinksStopAtThePageLimit) {
    registry.setEndlessPages(kListedRepo, "");
    expectInvalidResponse(HFTreeLister::Limits{.maxPages = 25});
    EXPECT_EQ(registry.requestCount(), 25u);
}

// Five files at two per page: the entry count is kept across pages, so a limit of 5 passes and a
// limit of 4 is refused.
TEST_F(HFTreeListerTest, entriesPastTheLimitAreRefused) {
    registry.setPageSize(2);
    for (const char* name : {"a", "b", "c", "d", "e"}) registry.addFile(kListedRepo, std::string(name) + ".bin", name);
    EXPECT_EQ(list("", {}, HFTreeLister::Limits{.maxEntries = 5}).size(), 5u);
    EXPECT_THAT([&] { list("", {}, HFTreeLister::Limits{.maxEntries = 4}); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq("Received an invalid response from Hugging Face.")));
}

TEST_F(HFTreeListerTest, oversizedPageIsRefusedBeforeParsing) {
    // Valid JSON just over the default cap: the session stops collecting it, so it is never parsed.
    const std::string element = R"({"type":"file","path":"f.bin","size":1},)";
    // Elements are appended until the body just passes maxPageBytes, then the trailing comma
    // becomes the closing bracket, so the body stays valid JSON.
    std::string body = "[";
    while (body.size() <= static_cast<std::size_t>(HFTreeLister::Limits{}.maxPageBytes)) body += element;
    body.back() = ']';
    registry.setListingOverride(kListedRepo, "", body);
    expectInvalidResponse();
    // A fetch that hands over a larger body than the limit allows is held to it as well.
    registry.setListingOverride(kListedRepo, "", R"([{"type":"file","path":"f.bin","size":1}])");
    // The body here is 41 bytes against a 20-byte limit, so the lister's own check refuses it
    // whatever the fetch let through.
    expectInvalidResponse(HFTreeLister::Limits{.maxPageBytes = 20});
}

// Offline mode refuses before any request reaches the registry, and the message names the API path
// of the listing that was blocked.
TEST_F(HFTreeListerTest, offlineRefusesBeforeAnyRequest) {
    HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { list("weights"); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                    "Sonalith offline mode: listTree(/api/models/Quenwave/lister-test/tree/main/weights) blocked")));
    EXPECT_EQ(registry.requestCount(), 0u);
}

}  // namespace
}  // namespace sonalith
