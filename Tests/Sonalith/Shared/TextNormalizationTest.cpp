#include "Sonalith/Shared/TextNormalization.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

TEST(TextNormalizationTest, caseMappingIsFullAndLocaleFree) {
    EXPECT_EQ(lowercased("Kubernetes ÉCOLE"), "kubernetes école");
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");  // one upper-case letter, two lower-case characters
}

TEST(TextNormalizationTest, normalisationForms) {
    EXPECT_EQ(nfcNormalized("e\u0301"), "\u00e9");
    EXPECT_EQ(nfkcNormalized("a\u00a0b\ufb01"), "a bfi");  // no-break space and the fi ligature
    EXPECT_EQ(nfcNormalized("a\u00a0b"), "a\u00a0b");
}

TEST(TextNormalizationTest, foldingDropsNonSpacingMarksOnly) {
    EXPECT_EQ(foldingDiacritics("Café Zoë"), "Cafe Zoe");
    EXPECT_EQ(foldingDiacritics("e\u0301"), "e");
    EXPECT_EQ(foldingDiacritics("Straße ø"), "Straße ø");  // letters of their own, not marks
}

TEST(TextNormalizationTest, characterClasses) {
    EXPECT_TRUE(isControlCharacter(U'\t'));
    EXPECT_TRUE(isControlCharacter(U'\0'));
    EXPECT_TRUE(isControlCharacter(0x200B));  // zero-width space (Cf)
    EXPECT_TRUE(isControlCharacter(0x202E));  // right-to-left override
    EXPECT_FALSE(isControlCharacter(U' '));
    EXPECT_TRUE(isLetterCharacter(U'ß'));
    EXPECT_TRUE(isLetterCharacter(0x0301));
    EXPECT_FALSE(isLetterCharacter(U'2'));
    EXPECT_TRUE(isDecimalDigit(0x0663));  // Arabic-Indic three
    EXPECT_TRUE(isHorizontalWhitespace(0x00A0));
    EXPECT_FALSE(isHorizontalWhitespace(U'\n'));
    EXPECT_TRUE(isLineBreak(0x2028));
}

TEST(TextNormalizationTest, trimmingKeepsInteriorRuns) {
    EXPECT_EQ(trimmingHorizontalWhitespace("\t\u3000a  b \n"), "a  b \n");
    EXPECT_EQ(trimmingWhitespaceAndLineBreaks("\r\n a\tb\u2029"), "a\tb");
    EXPECT_EQ(trimmingWhitespaceAndLineBreaks(" \t\n"), "");
    EXPECT_EQ(trimmingHorizontalWhitespace(""), "");
}

TEST(TextNormalizationTest, codePointWalkAndValidity) {
    std::vector<char32_t> seen;
    forEachCodePoint("a\u00e9\xff\U0001F600", [&](char32_t c) { seen.push_back(c); });
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0xFFFD, 0x1F600}));
    std::string built;
    for (char32_t c : seen) appendCodePoint(built, c);
    EXPECT_EQ(built, "a\u00e9\uFFFD\U0001F600");
    EXPECT_TRUE(isValidUtf8("a\u00e9\U0001F600"));
    EXPECT_FALSE(isValidUtf8("a\xc3"));
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(TextNormalizationTest, lowerCasingIsTheSameInEveryLocale) {
    EXPECT_EQ(lowercased("CPU-ONLY"), "cpu-only");
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");                 // dotted capital I, root mapping
    EXPECT_EQ(lowercased("I"), "i");                            // never a dotless i
    EXPECT_EQ(lowercased("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    EXPECT_EQ(lowercased("\u00c9T\u00c9"), "\u00e9t\u00e9");
}

}  // namespace
}  // namespace sonalith
