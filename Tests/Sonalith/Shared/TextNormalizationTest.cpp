#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

TEST(TextNormalizationTest, caseMappingIsFullAndLocaleFree) {
    EXPECT_EQ(lowercased("Kubernetes ÉCOLE"), "kubernetes école");
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");  // one upper-case letter, two lower-case characters
}

TEST(TextNormalizationTest, normalisationForms) {
    EXPECT_EQ(canonicalKey("e\u0301"), "\u00e9");
    EXPECT_EQ(nfkcNormalized("a\u00a0b\ufb01"), "a bfi");  // no-break space and the fi ligature
    EXPECT_EQ(canonicalKey("a\u00a0b"), "a\u00a0b");
}

TEST(TextNormalizationTest, upperCasingIsFullAndLocaleFree) {
    EXPECT_EQ(uppercased("m1 f5"), "M1 F5");
    EXPECT_EQ(uppercased("stra\u00dfe"), "STRASSE");  // one lower-case letter, two upper-case ones
    EXPECT_EQ(uppercased("i"), "I");                   // never a dotted capital I
}

TEST(TextNormalizationTest, compatibilityDecomposition) {
    EXPECT_EQ(nfkdNormalized("\uff01"), "!");
    EXPECT_EQ(nfkdNormalized("\u2026"), "...");
    EXPECT_EQ(nfkdNormalized("\u00e9"), "e\u0301");
    EXPECT_EQ(nfkdNormalized("\u00b4"), " \u0301");
    EXPECT_EQ(nfkdNormalized("\u2011"), "\u2010");
}

TEST(TextNormalizationTest, foldingDropsNonSpacingMarksOnly) {
    EXPECT_EQ(foldingDiacritics("Café Zoë"), "Cafe Zoe");
    EXPECT_EQ(foldingDiacritics("e\u0301"), "e");
    EXPECT_EQ(foldingDiacritics("Straße ø"), "Straße ø");  // letters of their own, not marks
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
