#include "KestSpeech/ReplyWriter.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using kest::Reply;

// reply is the input; line is the exact expected encoding, without a line feed.
struct EncodeCase {
    const char* name;
    Reply reply;
    std::string line;
};

class ReplyEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ReplyEncodeTest, encodesCompactOrderedMembers) {
    EXPECT_EQ(kest::encodeReply(GetParam().reply), GetParam().line);
}

// Unset fields never appear: "error" has neither installed nor text, and "slashEscaped" has no
// installed. An empty text is still written as "text":"".
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyEncodeTest,
    ::testing::Values(
        EncodeCase{"statusFalse", Reply{.id = 3, .installed = false}, R"({"id":3,"installed":false})"},
        EncodeCase{"warm", Reply{.id = 4, .installed = true}, R"({"id":4,"installed":true})"},
        EncodeCase{"transcript", Reply{.id = 5, .installed = true, .text = "hi there"},
                   R"({"id":5,"installed":true,"text":"hi there"})"},
        EncodeCase{"emptyTranscript", Reply{.id = 6, .installed = true, .text = ""},
                   R"({"id":6,"installed":true,"text":""})"},
        EncodeCase{"error", Reply{.id = -1, .error = kest::serviceErrorText},
                   R"({"id":-1,"error":"Local dictation could not finish. Check the model and available memory."})"},
        EncodeCase{"slashEscaped", Reply{.id = 7, .text = "a/b"}, R"({"id":7,"text":"a\/b"})"},
        EncodeCase{"controlAndQuote", Reply{.id = 8, .text = "\"\\\n\t\x01"},
                   R"({"id":8,"text":"\"\\\n\t\u0001"})"},
        EncodeCase{"utf8Unescaped", Reply{.id = 9, .text = "caf\xC3\xA9 \xF0\x9F\x98\x80"},
                   "{\"id\":9,\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyEncode, invalidUtf8CannotBeEncoded) {
    // The byte 0xFF never occurs in UTF-8, so the encoder returns no value instead of emitting it.
    EXPECT_FALSE(kest::encodeReply(Reply{.id = 1, .text = "\xff"}).has_value());
}

TEST(ReplyWriter, writesOneLinePerReply) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    kest::ReplyWriter writer(fds[1]);
    EXPECT_TRUE(writer.write(Reply{.id = 1, .installed = true}));
    // A true result means the reader is still there, not that a line went out; this reply adds
    // nothing to the expected output.
    EXPECT_TRUE(writer.write(Reply{.id = 2, .text = "\xff"}));  // cannot be encoded: nothing written
    EXPECT_TRUE(writer.write(Reply{.id = 3}));
    ::close(fds[1]);
    std::string out(256, '\0');
    // A single read is enough because both lines together are far below the pipe's capacity and
    // the write end is already closed.
    out.resize(static_cast<size_t>(::read(fds[0], out.data(), out.size())));
    ::close(fds[0]);
    EXPECT_EQ(out, "{\"id\":1,\"installed\":true}\n{\"id\":3}\n");
}

TEST(ReplyWriter, waitsForASlowReaderOnANonBlockingDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    // Fill the pipe so the reply's first write meets EAGAIN.
    const std::string filler(4096, 'x');
    size_t buffered = 0;
    // The loop writes 4096-byte blocks until the pipe refuses more, leaving n at -1 with EAGAIN.
    // buffered counts the filler the reader will drain first.
    for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) buffered += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);

    std::string drained;
    std::thread reader([&] {
        // The 50 ms pause makes the reply's writes start against a full pipe. The read loop then
        // ends only when the write end is closed after write returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, static_cast<size_t>(n));
    });
    kest::ReplyWriter writer(fds[1]);
    const std::string text(100'000, 'a');  // more than the pipe holds at once
    EXPECT_TRUE(writer.write(Reply{.id = 1, .installed = true, .text = text}));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // The filler prefix is dropped so that only the reply's bytes are compared.
    EXPECT_EQ(drained.substr(buffered), "{\"id\":1,\"installed\":true,\"text\":\"" + text + "\"}\n");
}

TEST(ReplyWriter, aGoneReaderEndsTheConversation) {
    // With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE instead of killing
    // the test process, and write reports that as false.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    kest::ReplyWriter writer(fds[1]);
    EXPECT_FALSE(writer.write(Reply{.id = 1, .installed = true}));
    ::close(fds[1]);
}

}  // namespace
