/*
 * Exercises FileDownloader against the fixture's local registry, with faults queued per path that
 * cut, redirect, mislabel or reject answers. Most tests drive ensure and then check the files it
 * leaves, the requests the registry recorded, the retry delays the recording sleeper kept, and
 * captured standard error. A partial file plus a validator file beside it carry a cut transfer
 * into the next call, so tests write those two directly to set up resumes. A parameterised suite
 * repeats a resume with file names at the folder's length limit.
 */
#include "Sonalith/Shared/Download/FileDownloader.hpp"

#include "DownloadTestSupport.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Platform/Net/NetError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/DownloadLimits.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <ostream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::readFile;
using downloadtest::writeFile;
using testsupport::LocalRegistry;

constexpr const char* kDownloadedRepo = "Quenwave/downloader-test";

// Bytes follow 'a' + (i*7) % 26, so i=0 gives 'a', i=1 'h' and i=4 'c'. A resume appended at a
// shift that is not a multiple of 26 therefore fails the content comparison.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

class FileDownloaderTest : public downloadtest::RegistryFixture {
protected:
    // The file is served with etag v1 and a Last-Modified date. The partial and validator paths
    // are taken from FileDownloader's own helpers, so the tests check exactly the side files the
    // downloader uses.
    void SetUp() override {
        RegistryFixture::SetUp();
        content = pattern(5000);
        registry.addFile(kDownloadedRepo, "model/weight.bin", content, {.etag = "v1", .lastModified = "Mon, 01 Jan 2024 00:00:00 GMT"});
        destination = scratch / "repo" / "model" / "weight.bin";
        partial = FileDownloader::partialFileFor(destination);
        validator = FileDownloader::validatorFileFor(partial);
    }

    // The default size 5000 matches the served content. Standard streams go into `captured`, so
    // tests can match the retry messages on standard error.
    FileDownloader::Outcome ensure(std::int64_t size = 5000, ByteCallback onBytes = {}, std::stop_token stop = {}) {
        FileDownloader::Outcome outcome{};
        downloadtest::captureInto(captured, [&] {
            outcome = FileDownloader::ensure({"model/weight.bin", size}, kDownloadedRepo, destination, scratch, std::nullopt,
                                             std::move(onBytes), stop);
        });
        return outcome;
    }

    // Simulates a transfer cut after `bytes` bytes: the first bytes of the content go in the
    // partial file, and validatorText is what the server reported at that time.
    void preparePartial(std::size_t bytes, const std::string& validatorText) {
        writeFile(partial, content.substr(0, bytes));
        writeFile(validator, validatorText);
    }

    // Only requests for this one file count, so request totals are not disturbed by any other path
    // the registry served.
    std::vector<LocalRegistry::RecordedRequest> fileRequests() {
        std::vector<LocalRegistry::RecordedRequest> found;
        for (auto& r : registry.requests()) {
            if (r.path == LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin")) found.push_back(r);
        }
        return found;
    }

    std::string content;
    fs::path destination;
    fs::path partial;
    fs::path validator;
    testing::CapturedStreams captured;
};

TEST_F(FileDownloaderTest, downloadsIntoPlaceAndLeavesNoSideFiles) {
    std::vector<std::int64_t> progress;
    EXPECT_EQ(ensure(5000, [&](std::int64_t written, std::int64_t) { progress.push_back(written); }),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(validator));
    ASSERT_FALSE(progress.empty());
    // Progress reports must never go backwards, and the last report must equal the full 5000
    // bytes.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 5000);
}

TEST_F(FileDownloaderTest, existingDestinationIsKeptWithoutARequest) {
    // An empty file at the destination is accepted even though 5000 bytes are listed. Existence
    // alone decides, as the offline mode and zero requests show.
    writeFile(destination, "");
    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(), FileDownloader::Outcome::alreadyPresent);
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(FileDownloaderTest, listedSizeZeroCreatesAnEmptyFileEvenOffline) {
    HFClient::setOfflineMode(true);
    // A listed size of 0 needs no network at all, so the empty file is made even in offline mode.
    EXPECT_EQ(ensure(0), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), 0u);
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(FileDownloaderTest, offlineRefusesTheTransfer) {
    HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { ensure(); }, ::testing::ThrowsMessage<DownloadError>(
                                       ::testing::StrEq("Sonalith offline mode: download(model/weight.bin) blocked")));
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(FileDownloaderTest, transferCutMidFileResumesWithARange) {
    // The first answer is cut after 1200 bytes. The retry must ask for the rest only, with
    // If-Range carrying the quoted etag, after one backoff of 1.0 s.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::dropAfterBytes,
                       .bytes = 1200});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("range"), 0u);
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=1200-");
    EXPECT_EQ(requests[1].headers.at("if-range"), "\"v1\"");
    EXPECT_EQ(recordedSleeps(), (std::vector<double>{1.0}));
    EXPECT_THAT(captured.standardError, ::testing::HasSubstr("Download attempt 1 for model/weight.bin failed"));
}

TEST_F(FileDownloaderTest, fullAnswerToARangeRequestRestartsFromZero) {
    // The server ignores the Range header and sends the whole body. The 500 partial bytes must be
    // dropped, or the result would be 500 + 5000 bytes.
    preparePartial(500, "\"v1\"");
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::ignoreRange});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(fileRequests().at(0).headers.at("range"), "bytes=500-");
}

TEST_F(FileDownloaderTest, changedFileOnTheServerIsFetchedWhole) {
    // The stored validator differs from the server's v1, so the If-Range condition fails and the
    // whole file comes back; the stale 500 bytes must not be kept.
    preparePartial(500, "\"old-version\"");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
}

TEST_F(FileDownloaderTest, rangeThatDoesNotContinueThePartialFileRestarts) {
    preparePartial(500, "\"v1\"");
    // The answer's range starts at 300 instead of 500, which does not continue the partial file.
    // The second request therefore asks for the whole file, with no Range header.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::wrongContentRange,
                       .bytes = 300});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.count("range"), 0u);
}

TEST_F(FileDownloaderTest, rejectedRangeStartsOverThenGivesUpAfterFourAnswers) {
    // One 416 makes the downloader drop the partial file and ask for the whole file. Four 416
    // answers in a row use up every attempt; the error is thrown and both side files are removed.
    preparePartial(500, "\"v1\"");
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 416});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(fileRequests().at(1).headers.count("range"), 0u);

    fs::remove(destination);
    preparePartial(500, "\"v1\"");
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 416, .times = 4});
    EXPECT_THAT([&] { ensure(); }, ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                                       "Downloaded artifact for model/weight.bin is invalid (server rejected resume "
                                       "range (416)); refusing to cache it.")));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(validator));
}

TEST_F(FileDownloaderTest, retryAfterIsHonoured) {
    // Retry-After of 10 seconds replaces the 1.0 s first backoff, and the log names the server as
    // the source of the delay.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 429, .retryAfter = "10"});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(recordedSleeps(), (std::vector<double>{10.0}));
    EXPECT_THAT(captured.standardError, ::testing::HasSubstr("Retrying in 10.0s (server Retry-After)."));
}

TEST_F(FileDownloaderTest, htmlAnswerIsRejectedAndCleared) {
    // Each of the four 200 answers is labelled text/html and is rejected. The backoff doubles
    // between them, 1.0, 2.0 then 4.0 s, which is three waits for four attempts, and nothing is
    // left on disk.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 200,
                       .body = "<html>maintenance</html>", .contentType = "text/html; charset=utf-8", .times = 4});
    EXPECT_THAT([&] { ensure(); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                    "Downloaded artifact for model/weight.bin is invalid (server returned Content-Type: text/html; "
                    "charset=utf-8); refusing to cache it.")));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(recordedSleeps(), (std::vector<double>{1.0, 2.0, 4.0}));
}

TEST_F(FileDownloaderTest, wrongSizeIsRejected) {
    // The server sends 5000 bytes for a file listed at 5001, so the check after the transfer
    // rejects it and removes the partial file.
    EXPECT_THAT([&] { ensure(5001); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                    "Downloaded artifact for model/weight.bin is invalid (size mismatch (expected 5001 bytes, got "
                    "5000)); refusing to cache it.")));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(FileDownloaderTest, bodyLongerThanListedNeverGrowsPastTheListedSize) {
    // A server that announces 5,000 bytes for a file listed at 1,000 is refused before any
    // byte is written; one that announces nothing is cut at the listed size.
    EXPECT_THAT([&] { ensure(1000); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                    "Downloaded artifact for model/weight.bin is invalid (size mismatch (expected 1000 bytes, got "
                    "5000)); refusing to cache it.")));
    // The refusal is retried like other invalid answers: four requests in all.
    EXPECT_EQ(fileRequests().size(), 4u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));

    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::unannouncedLength});
    // streamDownload is called directly so that its target stays on disk and the cut at exactly
    // the listed 1000 bytes can be inspected.
    const fs::path target = scratch / "cut.partial";
    net::HttpRequest request;
    request.url = registry.baseUrl() + LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin");
    std::int64_t mostReported = 0;
    EXPECT_THAT(
        [&] {
            FileDownloader::streamDownload(request, target, 0, 1000, std::nullopt,
                                           [&](std::int64_t written, std::int64_t) { mostReported = written; }, {});
        },
        ::testing::ThrowsMessage<DownloadError>(::testing::HasSubstr("(size mismatch (expected 1000 bytes, got more than 1000))")));
    EXPECT_EQ(fs::file_size(target), 1000u);
    EXPECT_EQ(readFile(target), content.substr(0, 1000));
    EXPECT_LE(mostReported, 1000);
}

TEST_F(FileDownloaderTest, httpsRedirectToPlainHttpIsRefusedWithoutRetry) {
    // The redirect's plain-http target is never contacted: the error is the refusal itself, the
    // NetError is not retried, and there is one request.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::redirect,
                       .location = "http://127.0.0.1:9/model/weight.bin"});
    EXPECT_THAT([&] { ensure(); }, ::testing::ThrowsMessage<net::NetError>(
                                       ::testing::StrEq("refused a redirect from https to plain http")));
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(FileDownloaderTest, unknownSizeSkipsTheSizeCheck) {
    // A listed size of -1 means unknown, so any length the server sends is accepted.
    EXPECT_EQ(ensure(-1), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
}

TEST_F(FileDownloaderTest, notFoundFailsAtOnceAndKeepsThePartialFile) {
    // A 404 is final: there is one request with no retry, and the partial file and validator stay
    // for a later fetch.
    preparePartial(500, "\"v1\"");
    registry.removeFile(kDownloadedRepo, "model/weight.bin");
    EXPECT_THAT([&] { ensure(); }, ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                                       "Failed to download model/weight.bin: The operation couldn\u2019t be completed. "
                                       "(HTTP error 404.)")));
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_EQ(readFile(partial), content.substr(0, 500));
    EXPECT_TRUE(fs::exists(validator));
}

TEST_F(FileDownloaderTest, serverErrorIsRetried) {
    // A single 502 is treated as a passing fault: one retry, and two requests in all.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 502});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(fileRequests().size(), 2u);
}

TEST_F(FileDownloaderTest, cancellationKeepsTheBytesAndIsNotRetried) {
    // Four MiB keeps the transfer running long enough that stopping after the first bytes leaves a
    // partial file strictly between empty and complete.
    const std::string big = pattern(4 * 1024 * 1024);
    registry.addFile(kDownloadedRepo, "model/weight.bin", big, {.etag = "big"});
    std::stop_source stop;
    EXPECT_THROW(ensure(static_cast<std::int64_t>(big.size()),
                        [&](std::int64_t written, std::int64_t) {
                            if (written > 0) stop.request_stop();
                        },
                        stop.get_token()),
                 net::NetError);
    // A stopped transfer is not retried: one request, no backoff, and the partial bytes and the
    // quoted etag stay for a resume.
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_GT(fs::file_size(partial), 0u);
    EXPECT_LT(fs::file_size(partial), big.size());
    EXPECT_EQ(readFile(validator), "\"big\"");
    EXPECT_TRUE(recordedSleeps().empty());
}

TEST_F(FileDownloaderTest, diskErrorIsThrownInPlaceOfTheCancellation) {
    // A link where the partial file belongs is never written through.
    const fs::path target = scratch / "elsewhere.bin";
    writeFile(target, "untouched");
    fs::create_directories(partial.parent_path());
    fs::create_symlink(target, partial);
    writeFile(validator, "\"v1\"");
    try {
        ensure();
        FAIL() << "expected a disk error";
    } catch (const std::system_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("cannot open " + partial.string()));
    }
    EXPECT_EQ(readFile(target), "untouched");
    // The request is made before the partial file is opened, which is why one request is recorded
    // although nothing was written.
    EXPECT_EQ(fileRequests().size(), 1u);
}

TEST_F(FileDownloaderTest, failedWriteRemovesThePartialFileSoTheNextAttemptStartsClean) {
    // Listed without a size, so nothing but the disk stops the write.
    try {
        downloadtest::captureInto(captured, [&] {
            // The size cap lives inside the lambda, so it is lifted before the second ensure below
            // runs.
            const testsupport::ScopedFileSizeLimit cap(2000);
            FileDownloader::ensure({"model/weight.bin", -1}, kDownloadedRepo, destination, scratch, std::nullopt, {});
        });
        FAIL() << "expected the write to fail";
    } catch (const std::system_error& error) {
        // Writing past the 2000-byte cap fails with EFBIG, and the error names the partial file.
        EXPECT_EQ(error.code(), std::error_code(EFBIG, std::generic_category()));
        EXPECT_THAT(error.what(), ::testing::StartsWith("cannot write " + partial.string() + ": "));
    }
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(validator));
    EXPECT_FALSE(fs::exists(destination));

    // With the partial file gone, the retry starts from zero with no Range header and completes.
    EXPECT_EQ(ensure(-1), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(fileRequests().back().headers.count("range"), 0u);
}

TEST_F(FileDownloaderTest, validatorThatCannotBeStoredEndsTheTransfer) {
    // A folder that is not empty sits where the validator file goes, so storing the validator
    // throws and the transfer stops after its one request.
    fs::create_directories(validator / "blocking");
    EXPECT_THROW(ensure(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(fileRequests().size(), 1u);
}

TEST_F(FileDownloaderTest, weakEtagIsNotKeptLastModifiedIsUsedInstead) {
    // The file is served again with a weak etag. The faults cut the first answer at 700 bytes and
    // answer 404 to the second, so ensure fails and keeps the partial file.
    registry.addFile(kDownloadedRepo, "model/weight.bin", content, {.etag = "w1", .weakEtag = true, .lastModified = "Tue, 02 Jan 2024 00:00:00 GMT"});
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"),
                       .action = LocalRegistry::FaultAction::dropAfterBytes,
                       .bytes = 700});
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "model/weight.bin"), .status = 404});
    EXPECT_THROW(ensure(), DownloadError);
    // The weak etag is not stored; the Last-Modified date is kept as the validator instead and is
    // sent as If-Range on the resume.
    EXPECT_EQ(readFile(validator), "Tue, 02 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(fileRequests().back().headers.at("if-range"), "Tue, 02 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(readFile(destination), content);
}

TEST_F(FileDownloaderTest, partialWithoutValidatorStartsOver) {
    // A partial file with no validator cannot be proven to match the server, so the first request
    // asks for the whole file.
    writeFile(partial, "stale bytes");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(fileRequests().at(0).headers.count("range"), 0u);
    EXPECT_EQ(readFile(destination), content);
}

TEST_F(FileDownloaderTest, completePartialIsUsedWithoutARequest) {
    // A partial file already at the listed 5000 bytes, with a validator, is moved into place with
    // no request at all.
    preparePartial(5000, "\"v1\"");
    HFClient::setOfflineMode(false);
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(fileRequests().size(), 0u);
    EXPECT_EQ(readFile(destination), content);
}

TEST_F(FileDownloaderTest, pathsArePercentEncodedInTheUrl) {
    // The space and '#' must be percent-encoded; a raw '#' would begin a URL fragment and the
    // wrong path would be asked for.
    registry.addFile(kDownloadedRepo, "dir with space/a#b.json", "{\"ok\":true}");
    const fs::path target = scratch / "x.json";
    downloadtest::captureInto(captured, [&] {
        FileDownloader::ensure({"dir with space/a#b.json", 11}, kDownloadedRepo, target, std::nullopt, std::nullopt, {});
    });
    EXPECT_EQ(readFile(target), "{\"ok\":true}");
}

TEST_F(FileDownloaderTest, fetchDataChecksTheBody) {
    registry.addFile(kDownloadedRepo, "vocab.json", "[\"a\"]");
    const std::string url = ModelRegistry::resolveModel(kDownloadedRepo, "vocab.json");
    EXPECT_EQ(FileDownloader::fetchData(url, "vocab", 2, 1.0, std::nullopt), "[\"a\"]");
    // The body starts with an HTML doctype although it is labelled text/plain, so the check on the
    // body rejects it. The fault covers two answers, matching the 2 passed to fetchData.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "vocab.json"), .status = 200, .body = "<!doctype html>",
                       .contentType = "text/plain", .times = 2});
    testing::captureStandardStreams([&] {
        EXPECT_THAT([&] { FileDownloader::fetchData(url, "vocab", 2, 1.0, std::nullopt); },
                    ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                        "Downloaded artifact for vocab is invalid (response body begins with HTML markup); refusing to "
                        "cache it.")));
    });
    HFClient::setOfflineMode(true);
    EXPECT_THAT([&] { FileDownloader::fetchData(url, "vocab", 2, 1.0, std::nullopt); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq("Sonalith offline mode: fetchFile(vocab) blocked")));
}

TEST_F(FileDownloaderTest, fetchDataRefusesABodyPastItsLimitWithoutRetrying) {
    registry.addFile(kDownloadedRepo, "vocab.json", "[\"a\",\"b\"]");
    // A body one byte past maxDataBytes, sent without a length, must be refused as it streams.
    const std::int64_t limit = DownloadLimits{}.maxDataBytes;
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, "vocab.json"),
                       .action = LocalRegistry::FaultAction::longUnannouncedBody,
                       .bytes = static_cast<std::size_t>(limit) + 1,
                       .times = 4});
    const std::string url = ModelRegistry::resolveModel(kDownloadedRepo, "vocab.json");
    EXPECT_THAT([&] { FileDownloader::fetchData(url, "vocab.json", 4, 1.0, std::nullopt); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                    "Failed to download vocab.json: the response is larger than allowed (more than " +
                    std::to_string(limit) + " bytes)")));
    // A body over the limit is not retried even though four attempts were allowed: the registry
    // records exactly one request.
    EXPECT_EQ(registry.requestCount(LocalRegistry::filePath(kDownloadedRepo, "vocab.json")), 1u);
}

TEST_F(FileDownloaderTest, validationTable) {
    const fs::path file = scratch / "artifact";
    writeFile(file, "");
    // Each row writes a body and checks which reason it gets. The HTML check skips leading spaces
    // and ignores case. A size of -1 skips the size comparison, and 999 bytes fail only against an
    // expected 1000.
    EXPECT_THAT([&] { FileDownloader::validateDownloadedArtifact(file, nullptr, "p", -1); },
                ::testing::ThrowsMessage<DownloadError>(::testing::HasSubstr("(empty file)")));
    writeFile(file, "  <HTML><body>");
    EXPECT_THAT([&] { FileDownloader::validateDownloadedArtifact(file, nullptr, "p", -1); },
                ::testing::ThrowsMessage<DownloadError>(::testing::HasSubstr("(response body begins with HTML markup)")));
    writeFile(file, std::string(999, 'x'));
    EXPECT_THAT([&] { FileDownloader::validateDownloadedArtifact(file, nullptr, "p", 1000); },
                ::testing::ThrowsMessage<DownloadError>(::testing::HasSubstr("(size mismatch (expected 1000 bytes, got 999))")));
    EXPECT_NO_THROW(FileDownloader::validateDownloadedArtifact(file, nullptr, "p", 999));
    EXPECT_NO_THROW(FileDownloader::validateDownloadedArtifact(file, nullptr, "p", -1));
}

// A listed name as long as the folder takes: its partial file and validator cannot simply add
// their endings, yet a transfer cut short must resume from the partial file it left. The cut of
// the shortened name lands inside a character for a name of three-byte characters.
struct LongNameCase {
    const char* name;
    std::string first;  // the name begins with this, then `piece` repeated, then 'x' up to the limit
    std::string piece;
};

// Lets the test log print the case name rather than the raw bytes of the struct.
void PrintTo(const LongNameCase& c, std::ostream* out) { *out << c.name; }

class FileDownloaderLongNameTest : public FileDownloaderTest, public ::testing::WithParamInterface<LongNameCase> {
protected:
    // The name fills the folder's NAME_MAX exactly. With a limit of 255 and a three-byte piece:
    // "a" plus 84 pieces is 253 bytes, because one more piece would reach 256, and then 2 'x'
    // bring it to 255. In the ascii case, 255 'a' need no padding.
    void SetUp() override {
        FileDownloaderTest::SetUp();
        fs::create_directories(scratch / "repo" / "model");
        const auto limit = static_cast<std::size_t>(pathconf((scratch / "repo" / "model").c_str(), _PC_NAME_MAX));
        longName = GetParam().first;
        while (longName.size() + GetParam().piece.size() <= limit) longName += GetParam().piece;
        longName += std::string(limit - longName.size(), 'x');
        listedPath = "model/" + longName;
        registry.addFile(kDownloadedRepo, listedPath, content, {.etag = "v1"});
        destination = scratch / "repo" / listedPath;
        partial = FileDownloader::partialFileFor(destination);
        validator = FileDownloader::validatorFileFor(partial);
    }

    FileDownloader::Outcome ensureLong() {
        FileDownloader::Outcome outcome{};
        downloadtest::captureInto(captured, [&] {
            outcome = FileDownloader::ensure({listedPath, 5000}, kDownloadedRepo, destination, scratch, std::nullopt, {});
        });
        return outcome;
    }

    std::vector<LocalRegistry::RecordedRequest> longNameRequests() {
        std::vector<LocalRegistry::RecordedRequest> found;
        for (auto& r : registry.requests()) {
            if (r.path == LocalRegistry::filePath(kDownloadedRepo, listedPath)) found.push_back(r);
        }
        return found;
    }

    std::string longName;
    std::string listedPath;
};

TEST_P(FileDownloaderLongNameTest, isFetchedAndResumedThroughShorterSideFiles) {
    // The listed path must pass the registry path check before the side files are examined.
    RegistryPath::requireSafe(listedPath);
    // The partial and validator names are text that fits beside the file, and a listing's
    // relative place names them as its fetch does.
    for (const fs::path& side : {partial, validator}) {
        // Each side file name must fit within the long name's length and must come back unchanged
        // from printableText, so a shortened name never ends in a broken multibyte character.
        EXPECT_LE(side.filename().string().size(), longName.size()) << side;
        EXPECT_EQ(printableText(side.filename().string()), side.filename().string());
    }
    EXPECT_TRUE(partial.filename().string().ends_with(".partial"));
    EXPECT_EQ(validator.filename().string(), partial.filename().string() + ".etag");
    // A relative listed path gives the same partial name under its own folder as the full
    // destination does.
    EXPECT_EQ(FileDownloader::partialFileFor(listedPath), fs::path("model") / partial.filename());

    // Cut short, then not found: the bytes that came stay for the next fetch.
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, listedPath),
                       .action = LocalRegistry::FaultAction::dropAfterBytes,
                       .bytes = 700});
    registry.addFault({.path = LocalRegistry::filePath(kDownloadedRepo, listedPath), .status = 404});
    // The first answer is cut at 700 bytes and the retry gets 404, so the call fails, keeping the
    // 700 bytes and the etag under the shortened names.
    EXPECT_THROW(ensureLong(), DownloadError);
    EXPECT_EQ(readFile(partial), content.substr(0, 700));
    EXPECT_EQ(readFile(validator), "\"v1\"");

    EXPECT_EQ(ensureLong(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), content);
    // Three requests in all: the cut one, the 404, and the resume from byte 700.
    ASSERT_EQ(longNameRequests().size(), 3u);
    EXPECT_EQ(longNameRequests().back().headers.at("range"), "bytes=700-");
    // Only the fetched file is left in its folder, so both shortened side files were removed after
    // the move.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1)
        << "no side file is left beside the fetched one";
}

// asciiAtTheLimit uses single bytes only. threeByteCharactersAcrossTheCut places a three-byte
// character wherever the shortened name is cut.
INSTANTIATE_TEST_SUITE_P(Names, FileDownloaderLongNameTest,
                         ::testing::Values(LongNameCase{"asciiAtTheLimit", "", "a"},
                                           LongNameCase{"threeByteCharactersAcrossTheCut", "a", "\u8a9e"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
