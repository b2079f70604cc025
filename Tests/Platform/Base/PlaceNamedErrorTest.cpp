/*
 * Checks that namingPlace rewrites the paths of a filesystem error so that any path inside the
 * temporary "parent/.m.AbC123/filling", or the temporary itself, is shown under the place name
 * "m". Paths outside it are left as they were, and so is the error code. Each case builds an error
 * with one or two paths and passes it through namingPlace. The test then compares the full what()
 * text.
 */
#include "Platform/Base/PlaceNamedError.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

struct PlaceCase {
    const char* name;
    // Left empty when the error carries only path1.
    fs::path path1;
    fs::path path2;
    std::string message;  // of the error naming `path1` and `path2`, the temporary ".m.AbC123/filling" as "m"
};

// Shows each case by its name in test listings rather than by its paths.
void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class PlaceNamedErrorTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceNamedErrorTest, namesEachPathInTheTemporaryInThePlace) {
    const PlaceCase& c = GetParam();
    const std::error_code reason = std::make_error_code(std::errc::permission_denied);
    // An empty second path selects the one-path constructor, so the message ends in a single
    // bracketed path.
    const fs::filesystem_error error = c.path2.empty() ? fs::filesystem_error("cannot write the file", c.path1, reason)
                                                       : fs::filesystem_error("cannot write the file", c.path1, c.path2, reason);
    // Traced for "aFileInIt": parent/.m.AbC123/filling/set/weight.bin loses its temporary prefix
    // and becomes m/set/weight.bin.
    const fs::filesystem_error named = namingPlace(error, "parent/.m.AbC123/filling", "m");
    EXPECT_EQ(named.what(), c.message);
    // The code passes through unchanged, so callers can still match permission_denied.
    EXPECT_EQ(named.code(), reason);
}

// Each case's name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(
    Paths, PlaceNamedErrorTest,
    ::testing::Values(
        PlaceCase{"aFileInIt", "parent/.m.AbC123/filling/set/weight.bin", "",
                  "filesystem error: cannot write the file: Permission denied [m/set/weight.bin]"},
        PlaceCase{"theTemporaryItself", "parent/.m.AbC123/filling", "",
                  "filesystem error: cannot write the file: Permission denied [m]"},
        PlaceCase{"theSecondPathOnly", "parent/notes.txt", "parent/.m.AbC123/filling/demo.wav",
                  "filesystem error: cannot write the file: Permission denied [parent/notes.txt] [m/demo.wav]"},
        // A failed move of the temporary into its place would name the place twice.
        PlaceCase{"theTemporaryAndItsPlace", "parent/.m.AbC123/filling", "m",
                  "filesystem error: cannot write the file: Permission denied [m]"},
        // A name that only begins like the temporary's is another entry.
        PlaceCase{"aNeighbourWithTheSamePrefix", "parent/.m.AbC123/filling2/demo.wav", "",
                  "filesystem error: cannot write the file: Permission denied [parent/.m.AbC123/filling2/demo.wav]"},
        PlaceCase{"aPathOutsideIt", "parent/notes.txt", "",
                  "filesystem error: cannot write the file: Permission denied [parent/notes.txt]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
