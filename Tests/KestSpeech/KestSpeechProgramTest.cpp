/*
 * Drives the built service binary end to end through runProgram: each test feeds a whole request
 * stream on standard input, then compares the exact reply text and the exit status. Every test
 * points XDG_DATA_HOME and HOME at a fresh temporary folder, so the service finds no installed
 * model: status answers installed false, and warm and prepare answer the error text. The tests pin
 * down three behaviours. Replies come one per line in request order. A line that fails to decode
 * ends the service silently with exit status 0. A line over the length limit ends it in the same
 * way.
 */
#include "ProgramRunner.hpp"

#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>


namespace {

using kest::testing::runProgram;

// Replies embed this text verbatim, so it must match the service's message byte for byte; it
// equals serviceErrorText in ProgramRunner.hpp.
const std::string errorText = "Local dictation could not finish. Check the model and available memory.";

// Runs the real service binary with an empty data home: no models are installed.
class KestSpeechProgramTest : public ::testing::Test {
protected:
    kest::testing::ProgramRun run(const std::string& input) {
        // Both variables name the same empty folder, so the service finds no models whichever of
        // the two it reads.
        const std::string home = folder.path().string();
        return runProgram(KESTSPEECH_BINARY, input, {{"XDG_DATA_HOME", home}, {"HOME", home}});
    }

    // Google Test builds a new fixture for each test, so no two tests share a data home.
    sonalith::testsupport::TemporaryDirectory folder;
};

// Builds a compact status request; for example, statusLine(4) gives {"id":4,"method":"status"}.
std::string statusLine(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"status\"}"; }

TEST_F(KestSpeechProgramTest, answersEachRequestInOrderAndExitsZeroAtEndOfInput) {
    // The stream mixes several edge cases. Id 1 appears twice and is answered twice. The second
    // line ends in CRLF. "Status" differs in case and carries an unknown key, and the expected
    // reply shows it gets the error. Warm has null optionals and fails without a model. The last
    // line has no line feed but is still answered.
    const auto result = run(statusLine(1) + "\n" + statusLine(1) + "\r\n" +
                            R"({"id":2,"method":"Status","extra":[1,2]})" + "\n" +
                            R"({"id":3,"method":"warm","pcm":null,"modelEndpoint":null})" + "\n" + statusLine(4));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output,
              "{\"id\":1,\"installed\":false}\n{\"id\":1,\"installed\":false}\n{\"id\":2,\"error\":\"" + errorText +
                  "\"}\n{\"id\":3,\"error\":\"" + errorText + "\"}\n{\"id\":4,\"installed\":false}\n");
}

// name becomes the test-name suffix; line is the input that must stop the service.
struct EndingCase {
    const char* name;
    std::string line;
};

class KestSpeechEndingTest : public KestSpeechProgramTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(KestSpeechEndingTest, aLineThatDoesNotDecodeEndsTheServiceSilently) {
    // Status 1 is answered, then the case line arrives, so status 2 must never get a reply.
    const auto result = run(statusLine(1) + "\n" + GetParam().line + "\n" + statusLine(2) + "\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "{\"id\":1,\"installed\":false}\n");
}

// The last case passes an explicit length of 31 so that the string keeps its NUL and "junk": 26
// bytes of object, one NUL and four letters. A plain char* constructor would cut the string at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, KestSpeechEndingTest,
    ::testing::Values(EndingCase{"empty", ""}, EndingCase{"notJson", "status"},
                      EndingCase{"idAsString", R"({"id":"1","method":"status"})"},
                      EndingCase{"methodNull", R"({"id":1,"method":null})"},
                      EndingCase{"pcmNumber", R"({"id":1,"method":"transcribe","pcm":12})"},
                      EndingCase{"endpointObject", R"({"id":1,"method":"prepare","modelEndpoint":{}})"},
                      EndingCase{"nulThenJunk", std::string("{\"id\":4,\"method\":\"status\"}\0junk", 31)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KestSpeechProgramTest, lineLengthLimitIsFiveMillionTwoHundredThousandBytes) {
    const auto padded = [](size_t bytes, int id) {
        const std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"status\",\"pad\":\"";
        // Builds a line of exactly `bytes` bytes: the head, then x padding, then the closing `"}`
        // (2 bytes). For id 1 the head is 33 bytes, so 5,200,000 gets 5,199,965 x's.
        return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    };
    // The first line is exactly at the limit and is answered even with its line feed after it, so
    // the line feed does not count toward the limit. The line one byte longer ends the service, so
    // status 3 is never answered.
    const auto result = run(padded(5'200'000, 1) + "\n" + padded(5'200'001, 2) + "\n" + statusLine(3) + "\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "{\"id\":1,\"installed\":false}\n");
}

TEST_F(KestSpeechProgramTest, rejectedEndpointsAnswerTheErrorWithoutInstalled) {
    // The three prepare requests have no endpoint, an http scheme, and a trailing slash; each must
    // get only the error member.
    const auto result = run(R"({"id":1,"method":"prepare"})" "\n"
                            R"({"id":2,"method":"prepare","modelEndpoint":"http://127.0.0.1/api/local-models/hub"})" "\n"
                            R"({"id":3,"method":"prepare","modelEndpoint":"https://127.0.0.1/api/local-models/hub/"})" "\n");
    EXPECT_EQ(result.output, "{\"id\":1,\"error\":\"" + errorText + "\"}\n{\"id\":2,\"error\":\"" + errorText +
                                 "\"}\n{\"id\":3,\"error\":\"" + errorText + "\"}\n");
}

}  // namespace
