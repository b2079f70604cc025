/*
 * Tests the NPY reader and writer in tools. Arrays of each supported element type must survive a
 * write followed by a read, and hand-built files check scalar and one-dimensional shapes.
 * Malformed or hostile files must be refused with a message of the form "path: problem". writeRaw
 * builds files byte by byte, so headers the writer would never produce can still be tested. The
 * path cases run the reader in a child process and compare the message it reports.
 */
#include "modelrun/NpyFile.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using testsupport::TemporaryDirectory;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace fs = std::filesystem;

// Writes the eight-byte NPY magic and version, a two-byte little-endian header length, the header
// and then the raw data. The header is padded with spaces and ended with a newline so that the
// 10-byte prefix plus the header is a multiple of 64. For example, a 58-character header gets (64
// - 69 % 64) % 64 = 59 spaces, and 10 + 117 + 1 = 128.
void writeRaw(const fs::path& path, const std::string& header, const std::string& data) {
    std::string padded = header;
    padded.append((64 - (10 + padded.size() + 1) % 64) % 64, ' ');
    padded += '\n';
    std::ofstream stream(path, std::ios::binary);
    stream << std::string("\x93NUMPY\x01\x00", 8) << static_cast<char>(padded.size() & 0xFF) << static_cast<char>(padded.size() >> 8)
           << padded << data;
}

class NpyRoundTripTest : public ::testing::TestWithParam<MultiArrayDataType> {};

TEST_P(NpyRoundTripTest, keepsShapeTypeAndValuesOfStridedArrays) {
    TemporaryDirectory directory;
    // Strides {16, 1} leave gaps between rows, yet the file read back must hold the six logical
    // values in shape order. The values -2 to 3 include negatives, which matter for int32.
    MultiArray array({2, 3}, GetParam(), {16, 1});
    for (int64_t i = 0; i < 6; ++i) array.setValue(i, static_cast<double>(i) - 2.0);
    tools::writeNpy(directory.path() / "a.npy", array);
    const MultiArray read = tools::readNpy(directory.path() / "a.npy");
    EXPECT_EQ(read.dataType(), GetParam());
    EXPECT_EQ(read.shape(), (std::vector<int64_t>{2, 3}));
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(read[i], static_cast<double>(i) - 2.0);
}

INSTANTIATE_TEST_SUITE_P(Types, NpyRoundTripTest,
                         ::testing::Values(MultiArrayDataType::Float32, MultiArrayDataType::Float16, MultiArrayDataType::Int32,
                                           MultiArrayDataType::Double),
                         [](const auto& info) { return std::string(ml::toString(info.param)); });

TEST(NpyFileTest, readsScalarsAndOneDimensionalShapes) {
    TemporaryDirectory directory;
    // An int32 vector of three elements takes 12 bytes.
    writeRaw(directory.path() / "v.npy", "{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }", std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
    EXPECT_EQ(tools::readNpy(directory.path() / "v.npy").shape(), (std::vector<int64_t>{3}));
    // Shape () declares a scalar with one element. The reader returns an empty shape and still
    // serves element [0].
    writeRaw(directory.path() / "s.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (), }", std::string("\0\0\x80\x3F", 4));
    const MultiArray scalar = tools::readNpy(directory.path() / "s.npy");
    EXPECT_TRUE(scalar.shape().empty());
    EXPECT_EQ(scalar[0], 1.0);
}

struct BadNpyCase {
    const char* name;
    std::string header;
    std::string data;
    std::string problem;
};
class NpyRejectTest : public ::testing::TestWithParam<BadNpyCase> {};

TEST_P(NpyRejectTest, namesFileAndProblem) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "bad.npy";
    writeRaw(path, GetParam().header, GetParam().data);
    // The reader prefixes every problem with the file path and ": ". In shortData, [2, 2] float32
    // needs 16 bytes but only 8 follow the header.
    EXPECT_THAT([&] { tools::readNpy(path); }, ThrowsMessage<tools::NpyError>(StrEq(path.string() + ": " + GetParam().problem)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, NpyRejectTest,
    ::testing::Values(BadNpyCase{"fortranOrder", "{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }", std::string(4, '\0'),
                                 "Fortran order is not supported"},
                      BadNpyCase{"bigEndian", "{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }", std::string(4, '\0'),
                                 "element type '>f4' is not supported (float32, float16, float64 or int32)"},
                      BadNpyCase{"shortData", "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", std::string(8, '\0'),
                                 "holds fewer elements than its shape: [2, 2] takes 16 bytes, the file has 8 after its header"}),
    [](const auto& info) { return std::string(info.param.name); });

// What `--input NAME=FILE` may name instead of an array file, and headers that declare more than
// the file holds. Each runs in a child, so a reader that waits on the FIFO, reads /dev/zero or
// allocates the declared gigabytes fails the test instead of hanging or swamping the suite. The
// sizes in the refusal come from the check made before allocating; a reader that allocated and
// then ran out of file would say less, so the test fails even where the child's memory is not
// capped (under the sanitizers).
struct NpyPathCase {
    const char* name;
    // make prepares whatever the path should name; the missing case leaves the path absent.
    std::function<void(const fs::path& file)> make;
    std::string problem;
};

// Lets gtest print a case as just its name, since the std::function member has no printable form.
void PrintTo(const NpyPathCase& c, std::ostream* os) { *os << c.name; }

class NpyPathTest : public ::testing::TestWithParam<NpyPathCase> {};

TEST_P(NpyPathTest, refusesBeforeAllocatingOrWaiting) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "x.npy";
    GetParam().make(path);
    // Whatever outcomeInChild reports for the read in the child must equal the path, ": " and the
    // problem exactly.
    EXPECT_EQ(testsupport::outcomeInChild([&] { (void)tools::readNpy(path); }), path.string() + ": " + GetParam().problem);
}

// The sparse file is one byte over maxNpyBytes without taking up that much disk; the refusal
// reports the limit itself.
INSTANTIATE_TEST_SUITE_P(
    Paths, NpyPathTest,
    ::testing::Values(
        NpyPathCase{"missing", [](const fs::path&) {}, "No such file or directory"},
        NpyPathCase{"fifoWithoutWriter", [](const fs::path& path) { testsupport::makeFifo(path); }, "a FIFO, not a regular file"},
        NpyPathCase{"linkToDevZero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                    "a character device, not a regular file"},
        NpyPathCase{"sparseFilePastTheBound", [](const fs::path& path) { testsupport::writeSparseFile(path, tools::maxNpyBytes + 1); },
                    "larger than the limit of 2147483648 bytes"},
        NpyPathCase{"gigabytesDeclaredInASmallFile",
                    [](const fs::path& path) {
                        // 1 × 1000000000 float32 elements need 4000000000 bytes, against the 64
                        // data bytes written.
                        writeRaw(path, "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1000000000), }", std::string(64, '\0'));
                    },
                    "holds fewer elements than its shape: [1, 1000000000] takes 4000000000 bytes, the file has 64 after its header"},
        NpyPathCase{"aShapeWhoseSizeOverflows",
                    [](const fs::path& path) {
                        // 4611686018427387904 × 4 elements of 8 bytes is 2^67 bytes, which no
                        // 64-bit count can hold, and no data follows. The expected message
                        // therefore ends without any sizes.
                        writeRaw(path, "{'descr': '<f8', 'fortran_order': False, 'shape': (4611686018427387904, 4), }", "");
                    },
                    "holds fewer elements than its shape"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
