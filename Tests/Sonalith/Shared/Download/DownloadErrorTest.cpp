#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

struct MessageCase {
    const char* name;
    DownloadError error;
    const char* message;
};

class DownloadErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DownloadErrorMessageTest, readsExactly) { EXPECT_STREQ(GetParam().error.what(), GetParam().message); }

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
                    "Refusing unsafe model file path: a/\\x00b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadErrorTest, downloadFailedKeepsTheHttpStatus) {
    const auto error = DownloadError::downloadFailed("a.bin", SystemError::httpStatus(502));
    EXPECT_EQ(error.statusCode, 502);
    ASSERT_NE(error.underlying, nullptr);
    EXPECT_EQ(error.underlying->domain, "HTTP");
    EXPECT_EQ(error.underlying->code, 502);
}

}  // namespace
}  // namespace sonalith
