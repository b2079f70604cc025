// multilingualrun --write-set writes the tiny variant and a demo clip; multilingualrun streams the clip.
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sonalith::testing {
namespace {

// Runs the tool through the shell in two steps. First, --write-set with --speculative 8 writes the
// set into d/v. Second, --punctuate streams its demo.wav with standard output sent to out.txt.
// Both calls must exit with status 0.
TEST(MultilingualTools, runPrintsPartialsTextLanguageAndTimings) {
    testsupport::TemporaryDirectory directory;
    const std::string d = directory.path().string();
    const std::string tool = MULTILINGUALRUN_BINARY;
    const std::string write = tool + " --write-set " + d + "/v --speculative 8 > /dev/null";
    ASSERT_EQ(std::system(write.c_str()), 0);
    const std::string run = tool + " --punctuate --models " + d + "/v " + d + "/v/demo.wav > " + d + "/out.txt 2> /dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);
    // Each token line gives the start and end time, the token id and the raw piece. 0.24 to 0.32
    // is one 80 ms frame.
    EXPECT_EQ(testsupport::readFile(directory.path() / "out.txt"),
              "partial hello\npartial hello world\npartial hello world how\n"
              "final Hello world how.\nlanguage en\n"
              "0.24-0.32 60 \u2581hello\n1.36-1.44 66 \u2581world\n2.40-2.48 72 \u2581how\n");
    // No audio file.
    EXPECT_NE(std::system((tool + " --models " + d + "/v 2> /dev/null").c_str()), 0);
}

}  // namespace
}  // namespace sonalith::testing
