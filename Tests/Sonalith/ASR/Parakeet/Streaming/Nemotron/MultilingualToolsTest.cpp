// multilingualset writes the tiny variant and a demo clip; multilingualrun streams the clip.
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sonalith::testing {
namespace {

TEST(MultilingualTools, runPrintsPartialsTextLanguageAndTimings) {
    testsupport::TemporaryDirectory directory;
    const std::string d = directory.path().string();
    const std::string write = std::string(MULTILINGUALSET_BINARY) + " --speculative 8 --demo-wav " + d + "/demo.wav " + d + "/v > /dev/null";
    ASSERT_EQ(std::system(write.c_str()), 0);
    const std::string run = std::string(MULTILINGUALRUN_BINARY) + " --punctuate " + d + "/v " + d + "/demo.wav > " + d + "/out.txt 2> /dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(directory.path() / "out.txt"),
              "partial: hello\npartial: hello world\npartial: hello world how\n"
              "text: Hello world how.\nlanguage: en\n"
              "0.24-0.32 60 \u2581hello\n1.36-1.44 66 \u2581world\n2.40-2.48 72 \u2581how\n");
    EXPECT_NE(std::system((std::string(MULTILINGUALRUN_BINARY) + " " + d + "/v 2> /dev/null").c_str()), 0);
}

}  // namespace
}  // namespace sonalith::testing
