/*
 * Tests the text and fields of DownloadError's factory functions. One table fixes the exact what()
 * message of each factory for plain inputs. A second test runs the factories over the testsupport
 * hostile names, each with a raw form and the printable form it should be shown as, and checks
 * that messages use the printable form while the path and detail fields keep the raw one. A last
 * test checks that a download failure caused by an HTTP status keeps the code both on the error
 * and on its underlying SystemError.
 */
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/HostileNames.hpp"

namespace sonalith {
namespace {

// Holds the DownloadError by value, so each factory's result must be copyable into the table.
struct MessageCase {
    const char* name;
    DownloadError error;
    const char* message;
};

class DownloadErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DownloadErrorMessageTest, readsExactly) { EXPECT_STREQ(GetParam().error.what(), GetParam().message); }

// Several factories only wrap their text. rateLimited prefixes the given message and does not add
// the status itself. modelMissing joins the names with ", " and leaves a bare ": " when there are
// none. unsafePath shows a NUL byte as \x00; its input is built with an explicit length 4 so the
// NUL is kept. downloadFailed appends the underlying error's description, whose apostrophe is the
// typographic U+2019.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadErrorMessageTest,
    ::testing::Values(
        MessageCase{"rateLimited", DownloadError::rateLimited(503, "Rate limited while listing files (HTTP 503)"),
                    "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)"},
        MessageCase{"downloadFailed", DownloadError::downloadFailed("a.bin", SystemError::httpStatus(404)),
                    "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        MessageCase{"modelNotFound", DownloadError::modelNotFound("Encoder.mlmodelc"), "Model file not found: Encoder.mlmodelc"},
        MessageCase{"htmlErrorResponse", DownloadError::htmlErrorResponse("weights", "<html>"),
                    "HuggingFace returned HTML instead of JSON for weights (rate limit or server issue): <html>"},
        MessageCase{"invalidArtifact", DownloadError::invalidArtifact("a.bin", "empty file"),
                    "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        MessageCase{"networkDisabled", DownloadError::networkDisabled("fetchFile(vocab)"),
                    "Sonalith offline mode: fetchFile(vocab) blocked"},
        MessageCase{"modelMissing", DownloadError::modelMissing("repo", {"a", "b"}),
                    "Sonalith offline mode: required models missing for repo: a, b"},
        MessageCase{"modelMissingNone", DownloadError::modelMissing("repo", {}),
                    "Sonalith offline mode: required models missing for repo: "},
        MessageCase{"invalidResponse", DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
        MessageCase{"unsafePath", DownloadError::unsafePath(std::string("a/\0b", 4)),
                    "Refusing unsafe model file path: a/\\x00b"},
        MessageCase{"setKeptChanging", DownloadError::setKeptChanging("/m/parakeet-tdt-0.6b-v3", 3),
                    "Model set /m/parakeet-tdt-0.6b-v3 was replaced on disk during each of 3 loads"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every factory shows a registry's name in its printable form and keeps it as it came in its field.
class DownloadErrorHostileNameTest : public ::testing::TestWithParam<testsupport::HostileName> {};

// For each hostile name, every factory is given the raw name wherever it takes text, including
// inside longer strings such as the rate-limit message, the HTML body and a hand-built
// SystemError's description. Every message must show the printable form in each of those places.
TEST_P(DownloadErrorHostileNameTest, everyMessageShowsTheNamePrintable) {
    const std::string& raw = GetParam().raw;
    const std::string& shown = GetParam().shown;
    const std::vector<std::pair<DownloadError, std::string>> cases{
        {DownloadError::rateLimited(429, "Rate limited while listing files in " + raw + " (HTTP 429)"),
         "Hugging Face rate limit encountered: Rate limited while listing files in " + shown + " (HTTP 429)"},
        {DownloadError::downloadFailed(raw, SystemError::httpStatus(404)),
         "Failed to download " + shown + ": The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::downloadFailed(raw, std::make_shared<SystemError>("URLError", -1, "cannot reach " + raw)),
         "Failed to download " + shown + ": cannot reach " + shown},
        {DownloadError::modelNotFound(raw), "Model file not found: " + shown},
        {DownloadError::htmlErrorResponse(raw, "<html>" + raw), "HuggingFace returned HTML instead of JSON for " + shown +
                                                                    " (rate limit or server issue): <html>" + shown},
        {DownloadError::invalidArtifact(raw, "size of " + raw),
         "Downloaded artifact for " + shown + " is invalid (size of " + shown + "); refusing to cache it."},
        {DownloadError::networkDisabled("download(" + raw + ")"), "Sonalith offline mode: download(" + shown + ") blocked"},
        {DownloadError::modelMissing(raw, {raw, "b"}),
         "Sonalith offline mode: required models missing for " + shown + ": " + shown + ", b"},
        {DownloadError::unsafePath(raw), "Refusing unsafe model file path: " + shown},
        {DownloadError::setKeptChanging(raw, 3), "Model set " + shown + " was replaced on disk during each of 3 loads"},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.what(), message);
    // downloadFailed is called with a null underlying error, and the path field keeps the raw
    // bytes even though the message shows them converted; htmlErrorResponse likewise keeps its raw
    // detail.
    EXPECT_EQ(DownloadError::downloadFailed(raw, nullptr).path, raw);
    EXPECT_EQ(DownloadError::htmlErrorResponse(raw, raw).detail, raw);
}

INSTANTIATE_TEST_SUITE_P(Names, DownloadErrorHostileNameTest, ::testing::ValuesIn(testsupport::hostileNames()),
                         [](const auto& info) { return std::string(info.param.label); });

// Status 502 appears both as statusCode on the error and as domain "HTTP", code 502 on the
// underlying SystemError. The pointer is asserted non-null first, so the lines after it never
// dereference null.
TEST(DownloadErrorTest, downloadFailedKeepsTheHttpStatus) {
    const auto error = DownloadError::downloadFailed("a.bin", SystemError::httpStatus(502));
    EXPECT_EQ(error.statusCode, 502);
    ASSERT_NE(error.underlying, nullptr);
    EXPECT_EQ(error.underlying->domain, "HTTP");
    EXPECT_EQ(error.underlying->code, 502);
}

}  // namespace
}  // namespace sonalith
