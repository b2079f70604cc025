// Standard output carries reply lines and nothing else, whatever became of standard error: the
// engine's log lines about a damaged model set must neither reach standard output nor make the
// service stumble.
#include "ProgramRunner.hpp"

#include "Sonalith/Repo.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kest::testing::StandardErrorMode;

using kest::testing::serviceErrorText;

// Each instance installs a parakeet v3 model set in the data home and then damages its decoder. As
// a result, status reports the set as installed while warm fails, and the engine has something to
// log. The test parameter chooses how standard error is broken.
class KestSpeechStandardErrorTest : public ::testing::TestWithParam<StandardErrorMode> {
protected:
    void SetUp() override {
        const fs::path installed =
            home / "Sonalith" / "Models" / sonalith::Repo(sonalith::Repo::parakeetV3).folderName();
        sonalith::testsupport::writeParakeetSet(installed, sonalith::testsupport::ParakeetSetVersion::v3);
        // This must come after writeParakeetSet so that it overwrites the decoder's model.mil with
        // an unterminated program.
        sonalith::testsupport::writeFile(installed / "Decoder.mlmodelc" / "model.mil", "program(1.0) {");
    }

    sonalith::testsupport::TemporaryDirectory folder;
    // This is a reference into folder, which is declared first and so is built first; swapping the
    // two members would bind it to an unbuilt object.
    const fs::path& home = folder.path();
};

TEST_P(KestSpeechStandardErrorTest, standardOutputHoldsReplyLinesOnly) {
    // Warm fails and the service must keep going: status 3 still answers installed true and the
    // exit status stays 0.
    const auto result = kest::testing::runProgram(
        KESTSPEECH_BINARY,
        "{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"warm\"}\n{\"id\":3,\"method\":\"status\"}\n",
        {{"XDG_DATA_HOME", home.string()}, {"HOME", home.string()}}, GetParam());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "{\"id\":1,\"installed\":true}\n{\"id\":2,\"error\":\"" + serviceErrorText +
                                 "\"}\n{\"id\":3,\"installed\":true}\n");
}

INSTANTIATE_TEST_SUITE_P(StandardError, KestSpeechStandardErrorTest,
                         ::testing::Values(StandardErrorMode::closed, StandardErrorMode::brokenPipe),
                         [](const auto& info) {
                             // These strings become the test-name suffixes.
                             return info.param == StandardErrorMode::closed ? std::string("closed")
                                                                            : std::string("brokenPipe");
                         });

}  // namespace
