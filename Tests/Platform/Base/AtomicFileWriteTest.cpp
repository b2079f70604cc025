/*
 * Checks writeAtomically, replaceFolder, NewFileWriter, placeIfAbsent and placeFinishedFile
 * against what may stand at the path. A regular file or folder is replaced whole from a temporary
 * beside it, keeping its mode. A symbolic link is followed, and the link stays. FIFOs, character
 * devices and this process's descriptor paths are written in place. Folders, sockets, block
 * devices, link loops and empty paths are refused, using the exact filesystem_error text. Most
 * tests end by counting the folder's entries, which shows that no temporary was left beside the
 * result.
 */
#include "Platform/Base/AtomicFileWrite.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::folderContent;
using testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    // Keeps the permission bits plus setuid, setgid and sticky. On a failed stat the zeroed
    // structure gives 0, alongside the failure already reported.
    return status.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
public:
    // umask returns the mask it replaces, which the destructor puts back. The class cannot be
    // copied, so the old mask is restored only once.
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

TEST(AtomicFileWrite, newFileGetsThePlainModeUnderTheUmask) {
    TemporaryDirectory folder;
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        ScopedUmask scoped(mask);
        // The file name carries the mask in decimal: 022, 077 and 002 give 18, 63 and 2.
        const fs::path path = folder.path() / ("new-" + std::to_string(mask) + ".json");
        writeAtomically(path, "[]");
        // A new file gets 0666 under the mask, so 022 gives 0644, 077 gives 0600 and 002 gives
        // 0664.
        EXPECT_EQ(modeOf(path), 0666 & ~mask) << "umask " << std::oct << mask;
        EXPECT_EQ(testsupport::readFile(path), "[]");
    }
}

TEST(AtomicFileWrite, replacedFileKeepsItsModeAndNoTemporaryIsLeft) {
    TemporaryDirectory folder;
    ScopedUmask scoped(022);
    const fs::path path = folder.path() / "kept.json";
    testsupport::writeFile(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    writeAtomically(path, "new");
    // A fresh file under umask 022 would be 0644, so 0640 here shows the mode set at creation was
    // carried over.
    EXPECT_EQ(modeOf(path), mode_t{0640});
    EXPECT_EQ(testsupport::readFile(path), "new");
    // One entry means the temporary was renamed into place, not left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileWrite, missingFolderFailsAndCreatesNothing) {
    TemporaryDirectory folder;
    EXPECT_THROW(writeAtomically(folder.path() / "absent" / "file.json", "x"), fs::filesystem_error);
    // Failing on a missing parent must not create that parent.
    EXPECT_FALSE(fs::exists(folder.path() / "absent"));
}

// Where nothing can be made, the refusal says why in the user's words: the folder that is not
// there, or the standard stream named as the output that the program was started without (`>&-`).
// Each runs in a child process, which may close its own descriptors.
struct UnwritableCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> make;  // lays out the case, gives the path to write
    int closedDescriptor;                                   // closed in the child first; -1: none
    bool isFolder;                                          // written with replaceFolder
    std::function<std::string(const fs::path& folder)> message;
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class AtomicFileWriteUnwritableTest : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(AtomicFileWriteUnwritableTest, saysWhyAndMakesNothing) {
    const UnwritableCase& c = GetParam();
    TemporaryDirectory folder;
    const fs::path path = c.make(folder.path());
    const auto before = folderContent(folder.path());
    // The case runs in a child, so closing a standard descriptor does not affect the runner. Its
    // outcome is compared with the message the case expects.
    EXPECT_EQ(testsupport::outcomeInChild([&] {
                  if (c.closedDescriptor >= 0) close(c.closedDescriptor);
                  if (c.isFolder) {
                      replaceFolder(path, [](const fs::path& made) { writeNewFile(made / "a", "a"); });
                  } else {
                      writeAtomically(path, "x");
                  }
              }),
              c.message(folder.path()));
    // The test folder's content is the same after the failure as before it.
    EXPECT_EQ(folderContent(folder.path()), before);
}

fs::path missingFolderEntry(const fs::path& folder) { return folder / "absent" / "file.json"; }

std::string missingFolderMessage(const std::string& what, const fs::path& folder) {
    // The message names the kind of temporary, the missing folder and the system error text,
    // followed by the full path in brackets.
    return "filesystem error: cannot create a temporary " + what + ": the folder " + (folder / "absent").string() +
           " does not exist: No such file or directory [" + (folder / "absent" / "file.json").string() + "]";
}

std::function<std::string(const fs::path&)> closedMessage(const std::string& stream, const std::string& path) {
    return [=](const fs::path&) {
        // The path in brackets is the one given, and the stream is named in words rather than by
        // number.
        return "filesystem error: cannot write the file: " + stream + " is closed: Bad file descriptor [" + path + "]";
    };
}

INSTANTIATE_TEST_SUITE_P(
    Places, AtomicFileWriteUnwritableTest,
    ::testing::Values(
        UnwritableCase{"aFileInAMissingFolder", missingFolderEntry, -1, false,
                       [](const fs::path& folder) { return missingFolderMessage("file", folder); }},
        UnwritableCase{"aFolderInAMissingFolder", missingFolderEntry, -1, true,
                       [](const fs::path& folder) { return missingFolderMessage("folder", folder); }},
        UnwritableCase{"aLinkIntoAMissingFolder",
                       [](const fs::path& folder) {
                           // The relative target resolves against the link's folder, so the
                           // expected message names absent/file.json in the test folder, not
                           // out.json.
                           fs::create_symlink("absent/file.json", folder / "out.json");
                           return folder / "out.json";
                       },
                       -1, false, [](const fs::path& folder) { return missingFolderMessage("file", folder); }},
        UnwritableCase{"closedStandardOutputAsDevStdout", [](const fs::path&) { return fs::path("/dev/stdout"); },
                       STDOUT_FILENO, false, closedMessage("standard output", "/dev/stdout")},
        UnwritableCase{"closedStandardOutputAsProcSelfFd",
                       [](const fs::path&) { return fs::path("/proc/self/fd/1"); }, STDOUT_FILENO, false,
                       closedMessage("standard output", "/proc/self/fd/1")},
        UnwritableCase{"closedStandardErrorAsDevFd", [](const fs::path&) { return fs::path("/dev/fd/2"); },
                       STDERR_FILENO, false, closedMessage("standard error", "/dev/fd/2")},
        UnwritableCase{"aClosedDescriptorThroughALink",
                       [](const fs::path& folder) {
                           // The child closes descriptor 9 first, and the message names it by
                           // number while the brackets name the link.
                           fs::create_symlink("/proc/self/fd/9", folder / "out.wav");
                           return folder / "out.wav";
                       },
                       9, false,
                       [](const fs::path& folder) {
                           return "filesystem error: cannot write the file: descriptor 9 is closed: Bad file "
                                  "descriptor [" + (folder / "out.wav").string() + "]";
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

size_t entryCount(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A link to a file elsewhere stays a link; the file it leads to gets the content and keeps its
// mode, and the temporary file is made (and gone) in the target's folder.
TEST(AtomicFileWrite, writesThroughASymbolicLinkToItsTarget) {
    TemporaryDirectory folder;
    fs::create_directory(folder.path() / "links");
    fs::create_directory(folder.path() / "data");
    const fs::path target = folder.path() / "data" / "speakers.json";
    testsupport::writeFile(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = folder.path() / "links" / "export.json";
    fs::create_symlink("../data/speakers.json", link);
    const fs::path chained = folder.path() / "links" / "latest.json";
    fs::create_symlink("export.json", chained);

    // Two links deep: latest.json leads to export.json, which leads to ../data/speakers.json.
    writeAtomically(chained, "new");
    EXPECT_TRUE(fs::is_symlink(chained));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../data/speakers.json");
    EXPECT_EQ(testsupport::readFile(target), "new");
    // The 0600 mode set before the write is kept on the target.
    EXPECT_EQ(modeOf(target), mode_t{0600});
    EXPECT_EQ(entryCount(folder.path() / "data"), 1u);
    // The data folder holds only the target and links holds only its two links, so the temporary
    // was made and removed beside the target.
    EXPECT_EQ(entryCount(folder.path() / "links"), 2u);
}

TEST(AtomicFileWrite, aDanglingLinkCreatesItsTargetAndALoopFails) {
    TemporaryDirectory folder;
    const fs::path link = folder.path() / "out.json";
    fs::create_symlink(folder.path() / "made.json", link);
    // The absolute link points at a missing file, which is created through it, and the link stays.
    writeAtomically(link, "[]");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::readFile(folder.path() / "made.json"), "[]");

    fs::create_symlink("b", folder.path() / "a");
    fs::create_symlink("a", folder.path() / "b");
    EXPECT_THROW(writeAtomically(folder.path() / "a", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_symlink(folder.path() / "a"));
    // The four entries are out.json, made.json, a and b: the looping write made nothing.
    EXPECT_EQ(entryCount(folder.path()), 4u);
}

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    // 251 is prime, so no power-of-two length is a multiple of the pattern's period. A piece lost
    // or repeated at a buffer boundary therefore changes the bytes that follow.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

std::string readToEnd(int descriptor) {
    std::string received;
    char chunk[65536];
    for (;;) {
        const ssize_t count = read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            received.append(chunk, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return received;
        }
    }
}

std::string fileSystemMessage(const std::string& what, const fs::path& path) {
    // This builds what() as filesystem_error prints it here, with the message followed by the path
    // in brackets.
    return "filesystem error: " + what + " [" + path.string() + "]";
}

// A FIFO named as the output is written to its reader, in place, and stays a FIFO. The test
// holds a write end of its own until the write is done, so the reader sees the end of the data
// only then, and a writer that replaced the FIFO instead leaves the reader with nothing rather
// than waiting for ever.
TEST(AtomicFileWrite, aFifoReachesItsReaderAndStaysAFifo) {
    TemporaryDirectory folder;
    const fs::path fifo = folder.path() / "out.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening the FIFO read-write does not block and gives it a writer. Without that writer, the
    // read-only open that follows would wait.
    const int keeper = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keeper, 0) << std::strerror(errno);
    const int readEnd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readEnd, 0) << std::strerror(errno);
    std::string received;
    std::thread reader([&] { received = readToEnd(readEnd); });
    // More than a pipe holds, so the writer goes on only as the reader takes it.
    const std::string data = patternBytes(std::size_t{1} << 20);
    EXPECT_NO_THROW(writeAtomically(fifo, data));
    // Only now does the last writer outside writeAtomically go away, so the reader reaches end of
    // file.
    close(keeper);
    reader.join();
    close(readEnd);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the reader got other bytes than were written";
    // symlink_status looks at the entry itself, so a FIFO replaced by a regular file would show.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// A character-device node made in the test's own folder, with the numbers of /dev/null or
// /dev/full; the test is skipped where such a node cannot be made or opened.
struct DeviceCase {
    const char* name;
    unsigned minor;      // of the memory devices, major 1
    std::string error;   // empty: the write succeeds; else what() with "<path>" for the node
};

void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

class AtomicFileWriteDeviceTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AtomicFileWriteDeviceTest, writesADeviceInPlaceAndKeepsIt) {
    TemporaryDirectory folder;
    const fs::path node = folder.path() / "out.wav";
    // Making a device node needs privileges the test may not have, so the test is skipped instead
    // of failing.
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, GetParam().minor)) != 0) {
        GTEST_SKIP() << "cannot make a character-device node here: " << std::strerror(errno);
    }
    if (const int probe = open(node.c_str(), O_WRONLY | O_CLOEXEC); probe < 0) {
        GTEST_SKIP() << "the temporary folder's file system does not open device nodes: " << std::strerror(errno);
    } else {
        close(probe);
    }
    if (GetParam().error.empty()) {
        // The null device takes all 100000 bytes.
        EXPECT_NO_THROW(writeAtomically(node, patternBytes(100000)));
    } else {
        // Writing to the full device fails with ENOSPC, whose text the expected message carries.
        EXPECT_THAT([&] { writeAtomically(node, patternBytes(100000)); },
                    ThrowsMessage<fs::filesystem_error>(StrEq(fileSystemMessage(GetParam().error, node))));
    }
    const fs::file_status status = fs::symlink_status(node);
    // The node is still a character device, and the folder holds nothing else.
    EXPECT_TRUE(fs::is_character_file(status));
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Devices, AtomicFileWriteDeviceTest,
                         ::testing::Values(DeviceCase{"nullDevice", 3, ""},
                                           DeviceCase{"fullDevice", 7, "cannot write the file: No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// This process's own descriptors named as paths, as a program's output argument names its
// standard output: /dev/stdout leads to /proc/self/fd/1, and /dev/fd to /proc/self/fd.
struct DescriptorCase {
    const char* name;
    bool isSocket;
    const char* folder;
    bool throughOwnLink;  // named by a link of the test's own that leads to the descriptor path
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class AtomicFileWriteDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(AtomicFileWriteDescriptorTest, writesTheDescriptorWhereItStandsAndLeavesItOpen) {
    int ends[2];
    // Close-on-exec keeps both ends out of any child a write might start. The socket case uses a
    // connected UNIX pair in place of a pipe.
    ASSERT_EQ(GetParam().isSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
    const int readEnd = ends[0];
    const int writeEnd = ends[1];
    TemporaryDirectory folder;
    // The path is the folder prefix followed by the write end's number, for example /proc/self/fd/
    // and then the number.
    fs::path named = GetParam().folder + std::to_string(writeEnd);
    if (GetParam().throughOwnLink) {
        fs::create_symlink(named, folder.path() / "out.wav");
        named = folder.path() / "out.wav";
    }
    std::string received;
    // The reader drains while writing goes on, since 1 MiB is more than a pipe or socket buffer
    // holds.
    std::thread reader([&] { received = readToEnd(readEnd); });
    const std::string data = patternBytes(std::size_t{1} << 20);
    EXPECT_NO_THROW(writeAtomically(named, data));
    // F_GETFD fails on a closed descriptor, so −1 would mean writeAtomically closed the caller's
    // descriptor.
    EXPECT_NE(fcntl(writeEnd, F_GETFD), -1) << "the descriptor was closed";
    // Shutting down the sending side gives the socket's reader end of file.
    if (GetParam().isSocket) shutdown(writeEnd, SHUT_WR);
    close(writeEnd);
    reader.join();
    close(readEnd);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the reader got other bytes than were written";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, AtomicFileWriteDescriptorTest,
                         ::testing::Values(DescriptorCase{"pipeByProcSelfFd", false, "/proc/self/fd/", false},
                                           DescriptorCase{"pipeByDevFd", false, "/dev/fd/", false},
                                           DescriptorCase{"socketByDevFd", true, "/dev/fd/", false},
                                           DescriptorCase{"pipeThroughALink", false, "/proc/self/fd/", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What cannot be written as a file or a stream is refused before anything is written, and stays
// as it was.
struct RefusalCase {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: it cannot be made here
    std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

bool makeSocketFile(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero. A longer path cannot be bound, and the
    // case is then skipped.
    if (path.string().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind leaves a socket file at the path. Closing the descriptor afterwards does not remove it.
    const bool bound = bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socketDescriptor);
    return bound;
}

class AtomicFileWriteRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AtomicFileWriteRefusalTest, refusesAndLeavesItAsItWas) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "out.wav";
    // Each case that cannot be made here is skipped, for example a block device without the right
    // to create one.
    if (!GetParam().make(path)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
    const fs::file_type before = fs::symlink_status(path).type();
    const size_t entries = entryCount(folder.path());
    EXPECT_THAT([&] { writeAtomically(path, "x"); },
                ThrowsMessage<fs::filesystem_error>(StrEq(fileSystemMessage(GetParam().error, path))));
    // symlink_status checks the entry itself, so a link loop must still be a link afterwards.
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_EQ(entryCount(folder.path()), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AtomicFileWriteRefusalTest,
    ::testing::Values(
        RefusalCase{"folder", [](const fs::path& path) { return fs::create_directory(path); },
                    "cannot write the file: it is a folder: Is a directory"},
        RefusalCase{"socketFile", makeSocketFile, "cannot write the file: it is a socket: Operation not supported"},
        RefusalCase{"blockDevice",
                    [](const fs::path& path) { return mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; },
                    "cannot write the file: it is a block device: Operation not supported"},
        RefusalCase{"linkLoop",
                    [](const fs::path& path) {
                        // out.wav leads to out.wav.other and back, a relative loop of two links.
                        fs::create_symlink(path.filename().string() + ".other", path);
                        fs::create_symlink(path.filename(), path.string() + ".other");
                        return true;
                    },
                    "cannot follow the symbolic link: Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty path names nothing: the refusal says so, rather than naming a temporary the user never
// gave, and nothing is made where the program runs.
TEST(AtomicFileWrite, anEmptyPathIsRefusedAsEmpty) {
    // The current directory is counted because a temporary for an empty path would be made there.
    const size_t entries = entryCount(fs::current_path());
    EXPECT_THAT([] { writeAtomically("", "x"); },
                ThrowsMessage<fs::filesystem_error>(
                    StrEq("filesystem error: cannot write the file: the path is empty: No such file or directory")));
    EXPECT_THAT([] { replaceFolder("", [](const fs::path&) {}); },
                ThrowsMessage<fs::filesystem_error>(
                    StrEq("filesystem error: cannot write the folder: the path is empty: No such file or directory")));
    EXPECT_EQ(entryCount(fs::current_path()), entries);
}

// The temporary's name is the name plus 8 bytes; near the file system's limit the copied part is
// cut so the temporary can be made.
struct LongNameCase {
    const char* name;
    size_t bytesBelowTheLimit;  // the name's length is the limit less this
    std::string piece;          // the name is made of this, repeated
};

void PrintTo(const LongNameCase& c, std::ostream* out) { *out << c.name; }

class AtomicFileWriteLongNameTest : public ::testing::TestWithParam<LongNameCase> {
protected:
    std::string longName(size_t limit) const {
        // The name is `limit − bytesBelowTheLimit` bytes long, built from whole pieces and padded
        // with 'x'. For example, at limit 255 the four-byte piece gives 63 pieces (252 bytes) and
        // "xxx".
        const size_t bytes = limit - GetParam().bytesBelowTheLimit;
        std::string name;
        while (name.size() + GetParam().piece.size() <= bytes) name += GetParam().piece;
        return name + std::string(bytes - name.size(), 'x');
    }
};

TEST_P(AtomicFileWriteLongNameTest, writesFilesAndFoldersUpToTheLimitAndLeavesNothingBeside) {
    TemporaryDirectory folder;
    // The limit is the folder's file system's maximum name length in bytes.
    const std::string name = longName(static_cast<size_t>(pathconf(folder.path().c_str(), _PC_NAME_MAX)));
    writeAtomically(folder.path() / name, "old");
    // The first write creates the file; the second replaces it through a temporary, whose name
    // would exceed the limit if the name were not cut.
    writeAtomically(folder.path() / name, "new");
    EXPECT_EQ(testsupport::readFile(folder.path() / name), "new");
    fs::remove(folder.path() / name);
    // The first replaceFolder creates the folder, and the second replaces it while recording its
    // staging folder's name.
    replaceFolder(folder.path() / name, [](const fs::path& staging) { writeNewFile(staging / "a", "1"); });
    std::string temporary;
    replaceFolder(folder.path() / name, [&](const fs::path& staging) {
        temporary = staging.filename().string();
        writeNewFile(staging / "a", "2");
    });
    // A piece of the name, cut between characters: the temporary's name is still text.
    EXPECT_EQ(printableText(temporary), temporary);
    // The staging name is one leading byte, then a prefix of the name, then 7 more bytes, so 8 are
    // added. Its middle must equal the start of the name.
    EXPECT_EQ(name.compare(0, temporary.size() - 8, temporary, 1, temporary.size() - 8), 0) << temporary;
    EXPECT_EQ(testsupport::readFile(folder.path() / name / "a"), "2");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, AtomicFileWriteLongNameTest,
    ::testing::Values(LongNameCase{"eightBelowTheLimit", 8, "n"}, LongNameCase{"sevenBelowTheLimit", 7, "n"},
                      LongNameCase{"oneBelowTheLimit", 1, "n"}, LongNameCase{"atTheLimit", 0, "n"},
                      LongNameCase{"atTheLimitInTwoByteCharacters", 0, "\xc3\xa9"},
                      LongNameCase{"atTheLimitInFourByteCharacters", 0, "\xf0\x9f\x8e\xb5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceFolder, theNewContentReplacesTheOldWhollyAndNothingIsLeftBeside) {
    TemporaryDirectory folder;
    const fs::path bundle = folder.path() / "model.mlmodelc";
    testsupport::writeFile(bundle / "weights" / "weight.bin", "old weights");
    testsupport::writeFile(bundle / "model.mil", "old program");
    replaceFolder(bundle, [](const fs::path& staging) { writeNewFile(staging / "model.mil", "new program"); });
    // The old weights folder is gone: the new content replaces the folder rather than being merged
    // into it.
    EXPECT_EQ(folderContent(bundle), (std::map<std::string, std::string>{{"model.mil", "new program"}}));
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// The content a failed rewrite must leave: a bundle as a set writer makes it.
std::map<std::string, std::string> writeOldBundle(const fs::path& bundle) {
    testsupport::writeFile(bundle / "model.mil", "program");
    testsupport::writeFile(bundle / "coremldata.bin", std::string("\xF6\x01\x00\x00", 4));
    // A 10000-byte pattern file in a subfolder means any partial loss of the old bundle would
    // show.
    testsupport::writeFile(bundle / "weights" / "weight.bin", patternBytes(10000));
    return folderContent(bundle);
}

TEST(ReplaceFolder, aFillThatThrowsKeepsTheOldFolderByteForByte) {
    TemporaryDirectory folder;
    const fs::path bundle = folder.path() / "model.mlmodelc";
    const auto old = writeOldBundle(bundle);
    EXPECT_THAT([&] {
        replaceFolder(bundle, [](const fs::path& staging) {
            writeNewFile(staging / "model.mil", "");
            // The fill's own exception passes out unchanged, after it has already written a file
            // in the staging folder.
            throw std::runtime_error("the program cannot be written");
        });
    }, ThrowsMessage<std::runtime_error>(StrEq("the program cannot be written")));
    EXPECT_EQ(folderContent(bundle), old);
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// A write cut short part way (as a full disk cuts it) fails the rewrite, names the file where it
// was going (the temporary folder it was written in is gone), and leaves the old folder as it was.
TEST(ReplaceFolder, aWriteCutShortByTheFileSizeLimitFailsAndKeepsTheOldFolder) {
    TemporaryDirectory folder;
    const fs::path bundle = folder.path() / "model.mlmodelc";
    const auto old = writeOldBundle(bundle);
    std::string message;
    {
        // The limit is lifted when this block ends, before any of the checks below run.
        const testsupport::ScopedFileSizeLimit limit(4096);
        try {
            replaceFolder(bundle, [&](const fs::path& staging) {
                fs::create_directory(staging / "weights");
                NewFileWriter file(staging / "weights" / "weight.bin");
                file.append(patternBytes(3000));
                // The first 3000 bytes fit under 4096, but the second append would reach 6000, so
                // it is cut short.
                file.append(patternBytes(3000));
                file.finish();
            });
        } catch (const fs::filesystem_error& error) {
            // The message is kept in place of an EXPECT_THROW, so it can be compared after the
            // limit is gone.
            message = error.what();
        }
    }
    // The path named is the file's place in the bundle, not in the staging folder.
    EXPECT_EQ(message, fileSystemMessage("cannot write the file: File too large", bundle / "weights" / "weight.bin"));
    EXPECT_EQ(folderContent(bundle), old);
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(ReplaceFolder, refusesAFileAtThePathAndKeepsIt) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "model.mlmodelc";
    testsupport::writeFile(path, "a file");
    EXPECT_THAT([&] { replaceFolder(path, [](const fs::path&) {}); },
                ThrowsMessage<fs::filesystem_error>(
                    StrEq(fileSystemMessage("cannot write the folder: it is a file: Not a directory", path))));
    EXPECT_EQ(testsupport::readFile(path), "a file");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// A link to a folder stays a link; the folder it leads to is replaced, with its temporary folder
// beside it.
TEST(ReplaceFolder, writesThroughALinkToTheFolderItLeadsTo) {
    TemporaryDirectory folder;
    const fs::path target = folder.path() / "data" / "model.mlmodelc";
    testsupport::writeFile(target / "model.mil", "old");
    fs::create_directory(folder.path() / "links");
    const fs::path link = folder.path() / "links" / "model.mlmodelc";
    fs::create_symlink("../data/model.mlmodelc", link);
    replaceFolder(link, [](const fs::path& staging) { writeNewFile(staging / "model.mil", "new"); });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::readFile(target / "model.mil"), "new");
    EXPECT_EQ(entryCount(folder.path() / "data"), 1u);
    // Each folder holds one entry, so the staging folder was made beside the target and removed.
    EXPECT_EQ(entryCount(folder.path() / "links"), 1u);
}

TEST(NewFileWriter, aPrivateFileIsItsOwnersAloneWhateverTheUmask) {
    TemporaryDirectory folder;
    // Under umask 0 an ordinary new file would be 0666. The owner-only permissions given to
    // NewFileWriter must give 0600 regardless.
    const ScopedUmask scoped(0);
    const fs::path path = folder.path() / "samples.raw";
    NewFileWriter file(path, fs::perms::owner_read | fs::perms::owner_write);
    file.append("abc");
    file.finish();
    EXPECT_EQ(modeOf(path), mode_t{0600});
    EXPECT_EQ(testsupport::readFile(path), "abc");
}

// What may already stand where a finished file or folder is to go. Each is kept as it was, and
// so is what was to take its place.
struct StandingCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type type;
};

void PrintTo(const StandingCase& c, std::ostream* out) { *out << c.name; }

// What is not a regular file.
std::vector<StandingCase> otherStandingCases() {
    // These are the kinds of entry that are not regular files; testsupport::makeFifo makes the
    // FIFO.
    return {StandingCase{"emptyFolder", [](const fs::path& path) { fs::create_directory(path); }, fs::file_type::directory},
            StandingCase{"danglingLink", [](const fs::path& path) { fs::create_symlink("nowhere", path); },
                         fs::file_type::symlink},
            StandingCase{"fifo", testsupport::makeFifo, fs::file_type::fifo}};
}

std::vector<StandingCase> allStandingCases() {
    std::vector<StandingCase> cases = otherStandingCases();
    // A regular file is added only for placeIfAbsent, since placeFinishedFile replaces regular
    // files and its refusal test uses the other cases alone.
    cases.push_back(
        StandingCase{"file", [](const fs::path& path) { testsupport::writeFile(path, "the user's"); }, fs::file_type::regular});
    return cases;
}

class PlaceIfAbsentTest : public ::testing::TestWithParam<StandingCase> {};

TEST_P(PlaceIfAbsentTest, keepsWhatStandsThereAndWhatWasToGoThere) {
    TemporaryDirectory folder;
    const fs::path finishedFile = folder.path() / "file.staging";
    const fs::path finishedFolder = folder.path() / "folder.staging";
    testsupport::writeFile(finishedFile, "new");
    testsupport::writeFile(finishedFolder / "model.mil", "new");
    for (const fs::path& finished : {finishedFile, finishedFolder}) {
        // Each finished item gets its own place, named from its stem: place-of-file and
        // place-of-folder.
        const fs::path place = folder.path() / ("place-of-" + finished.stem().string());
        GetParam().make(place);
        // False means nothing was moved, even when only an empty folder or a dangling link stands
        // there.
        EXPECT_FALSE(placeIfAbsent(finished, place)) << finished;
        const auto after = fs::symlink_status(place).type();
        EXPECT_EQ(after, GetParam().type) << finished;
        // The user's file keeps its content, and an empty folder stays empty rather than taking
        // the finished folder's file.
        if (after == fs::file_type::regular) {
            EXPECT_EQ(testsupport::readFile(place), "the user's");
        }
        if (after == fs::file_type::directory) {
            EXPECT_EQ(entryCount(place), 0u);
        }
    }
    // Both finished items are still where they were, for the caller to deal with.
    EXPECT_EQ(testsupport::readFile(finishedFile), "new");
    EXPECT_EQ(testsupport::readFile(finishedFolder / "model.mil"), "new");
}

INSTANTIATE_TEST_SUITE_P(Standing, PlaceIfAbsentTest, ::testing::ValuesIn(allStandingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceIfAbsent, movesAFileOrAFolderWhereNothingIsYet) {
    TemporaryDirectory folder;
    testsupport::writeFile(folder.path() / "file.staging", "file");
    testsupport::writeFile(folder.path() / "folder.staging" / "model.mil", "program");
    EXPECT_TRUE(placeIfAbsent(folder.path() / "file.staging", folder.path() / "file"));
    EXPECT_TRUE(placeIfAbsent(folder.path() / "folder.staging", folder.path() / "folder"));
    EXPECT_EQ(testsupport::readFile(folder.path() / "file"), "file");
    EXPECT_EQ(testsupport::readFile(folder.path() / "folder" / "model.mil"), "program");
    // Two entries show that the staging names are gone after the moves.
    EXPECT_EQ(entryCount(folder.path()), 2u);
}

TEST(PlaceFinishedFile, replacesARegularFileAndLeavesNothingBeside) {
    TemporaryDirectory folder;
    const fs::path destination = folder.path() / "weight.bin";
    testsupport::writeFile(destination, "old");
    testsupport::writeFile(folder.path() / "weight.bin.partial", "new");
    placeFinishedFile(folder.path() / "weight.bin.partial", destination);
    EXPECT_EQ(testsupport::readFile(destination), "new");
    // One entry: the partial file was renamed over the destination.
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// Only a regular file is replaced: anything else at the destination is refused, by name, and the
// finished file stays where it was for the caller to deal with.
class PlaceFinishedFileRefusalTest : public ::testing::TestWithParam<StandingCase> {};

TEST_P(PlaceFinishedFileRefusalTest, refusesWhatIsNotARegularFile) {
    TemporaryDirectory folder;
    const fs::path destination = folder.path() / "weight.bin";
    const fs::path partial = folder.path() / "weight.bin.partial";
    GetParam().make(destination);
    testsupport::writeFile(partial, "new");
    EXPECT_THAT([&] { placeFinishedFile(partial, destination); },
                ThrowsMessage<fs::filesystem_error>(StrEq(
                    fileSystemMessage("refusing to replace what is not a regular file: File exists", destination))));
    // The destination is the same kind of entry as before, and the partial file keeps its content.
    EXPECT_EQ(fs::symlink_status(destination).type(), GetParam().type);
    EXPECT_EQ(testsupport::readFile(partial), "new");
}

INSTANTIATE_TEST_SUITE_P(Standing, PlaceFinishedFileRefusalTest, ::testing::ValuesIn(otherStandingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceFinishedFile, refusesAFinishedFileThatIsALink) {
    TemporaryDirectory folder;
    testsupport::writeFile(folder.path() / "elsewhere", "someone's");
    const fs::path partial = folder.path() / "weight.bin.partial";
    fs::create_symlink("elsewhere", partial);
    // The finished file is a link to a regular file and is still refused, with the EINVAL text and
    // its own path in brackets.
    EXPECT_THAT([&] { placeFinishedFile(partial, folder.path() / "weight.bin"); },
                ThrowsMessage<fs::filesystem_error>(StrEq(
                    fileSystemMessage("the finished file is not a regular file: Invalid argument", partial))));
    // symlink_status makes even a dangling link at weight.bin count as something placed there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "weight.bin")));
    EXPECT_TRUE(fs::is_symlink(partial));
}

}  // namespace
}  // namespace sonalith
