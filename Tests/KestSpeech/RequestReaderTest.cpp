/*
 * Tests kest::RequestReader, which reads request lines from a descriptor and yields decoded
 * requests until the conversation ends, and kest::decodeRequestLine, which turns one line into a
 * request or nothing. The reader tests push bytes through a real pipe and collect the ids. A line
 * may end in LF or CRLF, and a last line without a line feed still counts. An empty line, a line
 * over maxRequestLineBytes, or end of input ends reading. Decoding wants one JSON object with an
 * integer id in the signed 64-bit range and a string method. pcm and modelEndpoint may be strings
 * or null, any other key is ignored, a later duplicate key replaces an earlier one, and malformed
 * UTF-8 is repaired.
 */
#include "KestSpeech/RequestReader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using kest::decodeRequestLine;
using kest::maxRequestLineBytes;
using namespace std::string_literals;

// Feeds `input` through a pipe, as standard input would, and returns the ids read until the
// conversation ends.
std::vector<int64_t> readIds(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A separate feeder thread lets inputs larger than the pipe's capacity flow while this thread
    // reads, instead of deadlocking.
    std::thread feeder([&] {
        size_t at = 0;
        while (at < input.size()) {
            const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    // next() returns an empty optional when the conversation ends, which stops the loop.
    kest::RequestReader reader(fds[0]);
    std::vector<int64_t> ids;
    while (const auto request = reader.next()) ids.push_back(request->id);
    ::close(fds[0]);  // may leave the feeder blocked on a full pipe: closing ends its write
    feeder.join();
    return ids;
}

// A request line padded with spaces inside the object to exactly `bytes` bytes.
std::string paddedRequest(size_t bytes, int id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"status\"";
    // Pads with spaces before the closing brace. For example, paddedRequest(40, 9) has a 25-byte
    // head, 14 spaces and "}". bytes must be at least the head size plus one.
    return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

TEST(RequestReader, readsLinesUntilEndOfInput) {
    EXPECT_EQ(readIds("{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"warm\"}\n"),
              (std::vector<int64_t>{1, 2}));
}

TEST(RequestReader, acceptsCrLfAndALastLineWithoutLineFeed) {
    // The CR before the first line feed is not part of the decoded line, and the second request is
    // read at end of input with no line feed.
    EXPECT_EQ(readIds("{\"id\":1,\"method\":\"status\"}\r\n{\"id\":2,\"method\":\"status\"}"),
              (std::vector<int64_t>{1, 2}));
}

TEST(RequestReader, emptyLineEndsTheConversation) {
    // Request 2 comes after the empty line, so it is never read.
    EXPECT_EQ(readIds("{\"id\":1,\"method\":\"status\"}\n\n{\"id\":2,\"method\":\"status\"}\n"),
              (std::vector<int64_t>{1}));
}

TEST(RequestReader, lineOfExactlyTheLimitIsDecodedAndOneMoreByteEnds) {
    const std::string atLimit = paddedRequest(maxRequestLineBytes, 7);
    const std::string overLimit = paddedRequest(maxRequestLineBytes + 1, 8);
    // Request 7 is exactly at the limit and is still decoded with a CR before its line feed.
    // Request 8 is one byte over and ends reading, so request 9 is never reached.
    EXPECT_EQ(readIds(atLimit + "\r\n" + overLimit + "\n" + paddedRequest(40, 9) + "\n"),
              (std::vector<int64_t>{7}));
}

// Whether the thread is asleep in a system call (state "S"), read from /proc: lets a test wait
// for the event of a reader blocking without guessing how long that takes.
bool isSleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto nameEnd = line.rfind(')');
    // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')'
    // marks its end; the state letter follows after one space. An unreadable file gives an empty
    // line and false.
    return nameEnd != std::string::npos && line.compare(nameEnd + 1, 3, " S ") == 0;
}

TEST(RequestReader, waitsForAPausedWriterOnANonBlockingDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // first holds a whole request and half of the next, so the reader must wait for the rest.
    const std::string first = "{\"id\":1,\"method\":\"status\"}\n{\"id\":2,";
    const std::string rest = "\"method\":\"warm\"}\n";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));

    // The writer goes on only once the reader has met the empty pipe and sleeps, so the pause
    // is seen whatever the scheduling.
    const auto readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread writer([&] {
        while (!isSleeping(readerThread)) std::this_thread::yield();
        ::write(fds[1], rest.data(), rest.size());
        ::close(fds[1]);
    });
    kest::RequestReader reader(fds[0]);
    std::vector<int64_t> ids;
    while (const auto request = reader.next()) ids.push_back(request->id);
    writer.join();
    ::close(fds[0]);
    // Getting id 2 shows that the reader waited through EAGAIN on the non-blocking descriptor
    // instead of taking it as the end.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

TEST(RequestReader, malformedUtf8CountsAfterRepairTowardsTheLimit) {
    // One stray byte becomes the three bytes of U+FFFD, pushing this line past the limit.
    std::string line = paddedRequest(maxRequestLineBytes - 1, 5);
    // The byte goes just before the closing brace, giving exactly maxRequestLineBytes raw bytes.
    // After repair the line is maxRequestLineBytes + 2.
    line.insert(line.size() - 1, "\x80");
    EXPECT_EQ(line.size(), maxRequestLineBytes);
    EXPECT_FALSE(decodeRequestLine(line).has_value());
}

// decodes is whether decodeRequestLine must return a value for line.
struct DecodeCase {
    const char* name;
    std::string line;
    bool decodes;
};

class RequestDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RequestDecodeTest, decodesOnlyWellFormedRequests) {
    // The line is streamed into the failure message so that a failing case shows its input.
    EXPECT_EQ(decodeRequestLine(GetParam().line).has_value(), GetParam().decodes) << GetParam().line;
}

// Only the last value of a duplicate key is checked, so "lastIdWins" passes while
// "lastIdWinsWrong" fails. 1e3 counts as a whole-number id. A NUL anywhere rejects the line. Known
// key names nested under an ignored key are not read as fields. "deepIgnoredValue" is 5,198,030
// bytes of nesting, accepted whole, while 5,000,000 unclosed brackets are rejected.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestDecodeTest,
    ::testing::Values(
        DecodeCase{"minimal", R"({"id":1,"method":"status"})", true},
        DecodeCase{"extraKeyOfAnyType", R"({"id":1,"method":"x","extra":{"a":[1,null]}})", true},
        DecodeCase{"nullOptionals", R"({"id":1,"method":"x","pcm":null,"modelEndpoint":null})", true},
        DecodeCase{"negativeId", R"({"id":-9223372036854775808,"method":"x"})", true},
        DecodeCase{"largestId", R"({"id":9223372036854775807,"method":"x"})", true},
        DecodeCase{"surroundingWhitespace", " \t{\"id\":1,\"method\":\"x\"} ", true},
        DecodeCase{"empty", "", false},
        DecodeCase{"notJson", "hello", false},
        DecodeCase{"array", R"([{"id":1,"method":"x"}])", false},
        DecodeCase{"idTooLarge", R"({"id":9223372036854775808,"method":"x"})", false},
        DecodeCase{"idFraction", R"({"id":1.5,"method":"x"})", false},
        DecodeCase{"idString", R"({"id":"1","method":"x"})", false},
        DecodeCase{"idMissing", R"({"method":"x"})", false},
        DecodeCase{"idNull", R"({"id":null,"method":"x"})", false},
        DecodeCase{"idWrongCase", R"({"ID":1,"method":"x"})", false},
        DecodeCase{"methodMissing", R"({"id":1})", false},
        DecodeCase{"methodNull", R"({"id":1,"method":null})", false},
        DecodeCase{"methodNumber", R"({"id":1,"method":3})", false},
        DecodeCase{"pcmNumber", R"({"id":1,"method":"x","pcm":3})", false},
        DecodeCase{"endpointObject", R"({"id":1,"method":"x","modelEndpoint":{}})", false},
        DecodeCase{"trailingGarbage", R"({"id":1,"method":"x"} x)", false},
        DecodeCase{"twoObjects", R"({"id":1,"method":"x"}{"id":2,"method":"x"})", false},
        DecodeCase{"nulAfterObject", "{\"id\":4,\"method\":\"status\"}\0junk"s, false},
        DecodeCase{"nulAtEnd", "{\"id\":4,\"method\":\"status\"}\0"s, false},
        DecodeCase{"nulInString", "{\"id\":4,\"method\":\"st\0atus\"}"s, false},
        DecodeCase{"wholeNumberWithExponent", R"({"id":1e3,"method":"x"})", true},
        DecodeCase{"lastIdWins", R"({"id":"1","id":2,"method":"x"})", true},
        DecodeCase{"lastIdWinsWrong", R"({"id":1,"id":"2","method":"x"})", false},
        DecodeCase{"laterNullPcm", R"({"id":1,"method":"x","pcm":"AAAA","pcm":null})", true},
        DecodeCase{"pcmArray", R"({"id":1,"method":"x","pcm":["AAAA"]})", false},
        DecodeCase{"knownKeyNestedIsIgnored", R"({"id":1,"method":"x","extra":{"id":"no","pcm":3}})", true},
        // The whole line limit of nesting under an ignored key is read without building it.
        DecodeCase{"deepIgnoredValue",
                   R"({"id":1,"method":"x","extra":)" + std::string(2'599'000, '[') + std::string(2'599'000, ']') + "}",
                   true},
        DecodeCase{"deepUnclosedValue", R"({"id":1,"method":"x","extra":)" + std::string(5'000'000, '[') + "}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestDecode, laterKeysReplaceEarlierOnes) {
    // Id, method and pcm are replaced by their later copies, and pcm's last value is null, so no
    // pcm remains. modelEndpoint appears once and is kept.
    const auto request = decodeRequestLine(R"({"id":1,"method":"a","pcm":"AA","modelEndpoint":"e","id":4,"method":"b","pcm":null})");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->id, 4);
    EXPECT_EQ(request->method, "b");
    EXPECT_FALSE(request->pcm.has_value());
    EXPECT_EQ(request->modelEndpoint, "e");
}

TEST(RequestDecode, keepsOptionalStringsAndRepairsUtf8) {
    const auto request = decodeRequestLine("{\"id\":3,\"method\":\"m\xff\",\"pcm\":\"AAAA\",\"modelEndpoint\":\"e\"}");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->id, 3);
    // The stray 0xFF in method becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(request->method, "m\xEF\xBF\xBD");
    EXPECT_EQ(request->pcm, "AAAA");
    EXPECT_EQ(request->modelEndpoint, "e");
}

}  // namespace
