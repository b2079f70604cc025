/*
 * Checks, over a table of relative paths, that RegistryPath::isSafe accepts a path exactly when
 * joinInside appends it under the folder, and that joinInside throws DownloadError for every path
 * isSafe rejects. The safe rows are plain names and nested segments. The unsafe rows cover empty,
 * absolute, parent, dot, empty-segment, trailing-slash, backslash and embedded-NUL forms.
 */
#include "Sonalith/Shared/Download/RegistryPath.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

struct PathCase {
    const char* name;
    std::string path;
    bool safe;
};

class RegistryPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RegistryPathTest, acceptsOnlyPlainRelativePaths) {
    EXPECT_EQ(RegistryPath::isSafe(GetParam().path), GetParam().safe);
    if (GetParam().safe) {
        EXPECT_EQ(RegistryPath::joinInside("/models/repo", GetParam().path),
                  std::filesystem::path("/models/repo") / GetParam().path);
    } else {
        EXPECT_THROW(RegistryPath::joinInside("/models/repo", GetParam().path), DownloadError);
    }
}

// "dotsInName" shows that ".." inside a longer segment passes, while a whole "." or ".." segment
// fails. The NUL row uses the (pointer, 3) constructor, because a plain literal would end at the
// NUL. The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegistryPathTest,
    ::testing::Values(PathCase{"file", "vocab.json", true}, PathCase{"nested", "Encoder.mlmodelc/weights/weight.bin", true},
                      PathCase{"dotsInName", "a..b/.hidden", true}, PathCase{"empty", "", false},
                      PathCase{"absolute", "/etc/passwd", false}, PathCase{"parent", "../x", false},
                      PathCase{"innerParent", "a/../../x", false}, PathCase{"dot", "a/./b", false},
                      PathCase{"emptySegment", "a//b", false}, PathCase{"trailingSlash", "a/", false},
                      PathCase{"backslash", "a\\..\\x", false}, PathCase{"nul", std::string("a\0b", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
