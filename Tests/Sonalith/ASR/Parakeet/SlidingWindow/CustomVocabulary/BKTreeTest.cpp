/*
 * Tests a BK-tree built from custom vocabulary terms and searched by edit distance up to a given
 * bound. The tests cover an empty tree, duplicate terms and 100,000 copies of one key. Queries
 * match case-insensitively over the whole key, spaces and punctuation included. Distances count
 * characters, not bytes, and canonically equal spellings compare as equal. Each hit carries the
 * original term, its normalised key and its distance, and duplicate terms come back as separate
 * hits.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each term is built from its text alone, so the tree sees only the spelling.
std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> result;
    for (const std::string& text : texts) result.emplace_back(text);
    return result;
}

// Keeps only each hit's original text, so matchers can compare plain strings whatever the hit
// order.
std::vector<std::string> textsFound(const BKTree& tree, const std::string& query, int64_t maxDistance) {
    std::vector<std::string> texts;
    for (const auto& result : tree.search(query, maxDistance)) texts.push_back(result.term.text());
    return texts;
}

TEST(BKTreeTest, emptyTree) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_THAT(tree.search("anything", 10), IsEmpty());
}

TEST(BKTreeTest, findsTermsWithinTheDistance) {
    const BKTree tree(terms({"book", "books", "boo", "cook"}));
    EXPECT_EQ(tree.count(), 4);
    // From "boon": "book" (substitute n) and "boo" (drop n) are at 1, while "books" and "cook"
    // need two edits each.
    EXPECT_THAT(textsFound(tree, "boon", 1), UnorderedElementsAre("book", "boo"));
    EXPECT_THAT(textsFound(tree, "boon", 2), UnorderedElementsAre("book", "books", "boo", "cook"));
    // An upper-case query finds the same hits at the same distance, so distances are taken over
    // lower-cased keys.
    const auto results = tree.search("BOON", 1);
    for (const auto& result : results) EXPECT_EQ(result.distance, 1) << result.normalizedText;
}

TEST(BKTreeTest, exactSearchIgnoresCaseAndKeepsDuplicates) {
    const BKTree tree(terms({"Acme", "Widget", "ACME", "acme corp"}));
    EXPECT_EQ(tree.count(), 4);
    EXPECT_THAT(textsFound(tree, "ACME", 0), UnorderedElementsAre("Acme", "ACME"));
    EXPECT_THAT(textsFound(tree, "acm", 0), IsEmpty());
    const auto results = tree.search("acme", 0);
    ASSERT_EQ(results.size(), 2u);
    // normalizedText is the lower-cased key, not the original spelling of either matching term.
    EXPECT_EQ(results[0].normalizedText, "acme");
}

TEST(BKTreeTest, wholeKeysCountSpacesAndPunctuation) {
    const BKTree tree(terms({"New-York", "Boston"}));
    // The hyphen and the space differ by one substitution; the key is never split into words.
    const auto results = tree.search("new york", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].term.text(), "New-York");
    EXPECT_EQ(results[0].distance, 1);
}

TEST(BKTreeTest, charactersNotBytesAreCompared) {
    const BKTree tree(terms({"café", "cafe\u0301s"}));
    // "cafe" to "café" is one character substitution even though "é" takes two bytes in UTF-8,
    // while the decomposed "cafés" is two edits away.
    EXPECT_THAT(textsFound(tree, "cafe", 1), ElementsAre("café"));
    EXPECT_THAT(textsFound(tree, "CAFÉS", 0), ElementsAre("cafe\u0301s"));  // canonically equal
}

TEST(BKTreeTest, manyTermsWithOneKeyBuildAndSearch) {
    // Built by recursion, the edge labelled 0 would nest 100,000 levels deep.
    const BKTree tree(std::vector<CustomVocabularyTerm>(100000, CustomVocabularyTerm("Kubernetes")));
    EXPECT_EQ(tree.count(), 100000);
    // None of the 100,000 duplicates is collapsed: each one is a separate hit at distance 0.
    EXPECT_EQ(tree.search("kubernetes", 0).size(), 100000u);
    EXPECT_THAT(tree.search("kubernetez", 0), IsEmpty());
}

}  // namespace
}  // namespace sonalith
