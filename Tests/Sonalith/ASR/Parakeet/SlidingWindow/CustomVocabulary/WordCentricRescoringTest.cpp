// Candidate matching (vocabulary scan and BK-tree) and the word-centric pass that the entry takes
// when the rescorer carries a BK-tree.
#include "RescorerFixtures.hpp"

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using rescorerfixtures::framesOf;
using rescorerfixtures::kFrame;
using rescorerfixtures::kKubernetesIds;
using rescorerfixtures::termWithIds;
using rescorerfixtures::tinyRescorer;
using rescorerfixtures::wordsAt;
using Match = VocabularyRescorer::CandidateMatch;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Found {
    std::string text;
    float similarity;
    int64_t span;
    bool operator==(const Found& other) const {
        return text == other.text && std::fabs(similarity - other.similarity) < 1e-6f && span == other.span;
    }
};

void PrintTo(const Found& f, std::ostream* out) { *out << f.text << "/" << f.similarity << "/" << f.span; }

std::vector<Found> candidatesFound(const std::vector<Match>& matches) {
    std::vector<Found> result;
    for (const Match& m : matches) result.push_back({m.term.text(), m.similarity, m.spanLength});
    return result;
}

CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarity = std::nullopt) {
    return termWithIds(text, {2}, std::nullopt, minSimilarity);
}

TEST(CandidateMatchingTest, vocabularyScan) {
    const VocabularyRescorer r = tinyRescorer({term("Kubernetes")});
    EXPECT_THAT(r.findCandidateTermsForWord("", {"netes"}, 0.0f, std::nullopt), IsEmpty());
    // "kuber" alone is 0.5; run together with "netes" it is the term (x sqrt(10/10)).
    EXPECT_THAT(candidatesFound(r.findCandidateTermsForWord("kuber", {"netes"}, 0.5f, std::nullopt)),
                ElementsAre(Found{"Kubernetes", 1.0f, 2}, Found{"Kubernetes", 0.5f, 1}));
    // A run-together text of three words shorter than 6 characters is never tried.
    const VocabularyRescorer abcd = tinyRescorer({term("abcd")});
    EXPECT_THAT(candidatesFound(abcd.findCandidateTermsForWord("a", {"b", "cd"}, 0.0f, std::nullopt)),
                ElementsAre(Found{"abcd", 0.5f * std::sqrt(0.5f), 2}, Found{"abcd", 0.25f, 1}));
    // Without adjacent words multi-word terms give nothing, single-word terms span 1 only.
    const VocabularyRescorer both = tinyRescorer({term("New York"), term("Newark")});
    EXPECT_THAT(candidatesFound(both.findCandidateTermsForWord("newyork", {}, 0.0f, std::nullopt)),
                ElementsAre(Found{"Newark", 1.0f - 2.0f / 7.0f, 1}));
    EXPECT_THAT(candidatesFound(both.findCandidateTermsForWord("new", {"yolk"}, 0.8f, std::nullopt)),
                ElementsAre(Found{"New York", 1.0f - 1.0f / 8.0f, 2}));
}

TEST(CandidateMatchingTest, termFloorsAndOrdering) {
    const VocabularyRescorer own = tinyRescorer({term("Kubernetes", 0.3f), term("Kubernetez", 0.9f)});
    // 0.4 passes the term's own 0.3 though the argument asks 0.6; 0.8 fails its own 0.9.
    EXPECT_THAT(candidatesFound(own.findCandidateTermsForWord("kube", {}, 0.6f, std::nullopt)),
                ElementsAre(Found{"Kubernetes", 0.4f, 1}));
    EXPECT_THAT(candidatesFound(own.findCandidateTermsForWord("kubernet", {}, 0.5f, std::nullopt)),
                ElementsAre(Found{"Kubernetes", 0.8f, 1}));
    // Equal similarities: the longer span first, though produced second.
    const VocabularyRescorer tie = tinyRescorer({term("abcdx"), term("abcde fghi")});
    EXPECT_THAT(candidatesFound(tie.findCandidateTermsForWord("abcde", {"fgxx"}, 0.75f, std::nullopt)),
                ElementsAre(Found{"abcde fghi", 0.8f, 2}, Found{"abcdx", 0.8f, 1}));
}

TEST(CandidateMatchingTest, treeSearchRadiusFollowsTheLowestFloor) {
    const VocabularyRescorer tree = tinyRescorer({term("abcdxyz"), term("abc")}, true);
    // A 4-character word at floor 0.5 searches within 2 edits: "abcdxyz" (3 edits, 0.57) is not
    // reached, though a scan would keep it; at floor 0.25 the radius is 3.
    EXPECT_THAT(candidatesFound(tree.findCandidateTermsForWord("abcd", {}, 0.5f, 0.5f)), ElementsAre(Found{"abc", 0.75f, 1}));
    EXPECT_THAT(candidatesFound(tree.findCandidateTermsForWord("abcd", {}, 0.5f, 0.25f)),
                ElementsAre(Found{"abc", 0.75f, 1}, Found{"abcdxyz", 1.0f - 3.0f / 7.0f, 1}));
    const VocabularyRescorer scan = tinyRescorer({term("abcdxyz"), term("abc")});
    EXPECT_THAT(candidatesFound(scan.findCandidateTermsForWord("abcd", {}, 0.5f, 0.5f)),
                ElementsAre(Found{"abc", 0.75f, 1}, Found{"abcdxyz", 1.0f - 3.0f / 7.0f, 1}));
    // A 2-character word searches within 1 edit (0.5 x 3 = 1.5): "abc" is found, "abcd" is not.
    const VocabularyRescorer shortWord = tinyRescorer({term("abc"), term("abcd")}, true);
    EXPECT_THAT(candidatesFound(shortWord.findCandidateTermsForWord("ab", {}, 0.5f, 0.5f)),
                ElementsAre(Found{"abc", 1.0f - 1.0f / 3.0f, 1}));
    // Run-together texts carry the length factor; whole phrases do not and allow one edit more.
    const VocabularyRescorer k8s = tinyRescorer({term("Kubernetes"), term("New York City")}, true);
    EXPECT_THAT(candidatesFound(k8s.findCandidateTermsForWord("cube", {"er", "netes"}, 0.52f, std::nullopt)),
                ElementsAre(Found{"Kubernetes", (1.0f - 2.0f / 11.0f) * std::sqrt(10.0f / 11.0f), 3},
                            Found{"Kubernetes", 1.0f - 4.0f / 13.0f, 3}));
    EXPECT_THAT(candidatesFound(k8s.findCandidateTermsForWord("knew", {"yolk", "sitty"}, 0.52f, std::nullopt)),
                ElementsAre(Found{"New York City", 1.0f - 4.0f / 15.0f, 3}));
}

// Rescoring `words` (0.3 s each from 0.4 s) with the term's ids planted over frames 5 on.
std::string rescoreWordCentric(const std::vector<CustomVocabularyTerm>& terms, const std::vector<std::string>& words,
                         bool useBKTree = true, float minSimilarity = 0.52f) {
    std::vector<int> frames(5, -1);
    frames.insert(frames.end(), kKubernetesIds.begin(), kKubernetesIds.end());
    return tinyRescorer(terms, useBKTree)
        .rescoreWithConstrainedCTCWordCentric("", wordsAt(words, 0.4, 0.3), framesOf(frames, 20), kFrame, 4.5f, 0.5,
                                              minSimilarity)
        .text;
}

TEST(WordCentricRescoringTest, theEntryTakesTheWordCentricPassWithATree) {
    const std::vector<TokenTiming> tokens{{"\u2581cu", 32, 0.40, 0.48, 1}, {"be", 33, 0.48, 0.56, 1},
                                          {"\u2581er", 34, 0.56, 0.64, 1}, {"\u2581net", 35, 0.64, 0.68, 1},
                                          {"es", 31, 0.68, 0.72, 1}};
    const LogProbMatrix logProbs = framesOf({-1, -1, -1, -1, -1, 28, 29, 30, 31}, 6);
    // Eleven terms: the term-centric pass would not even try the spotter's rescue.
    std::vector<CustomVocabularyTerm> terms{termWithIds("Kubernetes", kKubernetesIds)};
    for (int filler = 0; filler < 10; ++filler) terms.push_back(term("filler" + std::to_string(filler)));
    const auto output = tinyRescorer(terms, true).ctcTokenRescore("cube er netes", tokens, logProbs, kFrame, 4.5f, 0.5, 0.52f);
    EXPECT_EQ(output.text, "Kubernetes");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cube er netes");
    EXPECT_THAT(output.replacements[0].reason, StartsWith("CTC-vs-CTC (multi-word): 'Kubernetes'="));
    const auto untouched = tinyRescorer(terms, true).ctcTokenRescore("cube er netes", tokens, {}, kFrame, 4.5f, 0.5, 0.52f);
    EXPECT_EQ(untouched.text, "cube er netes");
    EXPECT_FALSE(untouched.wasModified);
}

TEST(WordCentricRescoringTest, wordsAndSpansThatTheRulesKeep) {
    const std::vector<CustomVocabularyTerm> kubernetes{termWithIds("Kubernetes", kKubernetesIds)};
    for (const bool useBKTree : {true, false}) {
        SCOPED_TRACE(useBKTree ? "tree" : "scan");
        EXPECT_EQ(rescoreWordCentric(kubernetes, {"kuber", "netes"}, useBKTree), "Kubernetes");
        // A punctuation-only word is no candidate and cuts the adjacent words before it.
        EXPECT_EQ(rescoreWordCentric(kubernetes, {"kuber", "!", "netes"}, useBKTree), "kuber ! netes");
        // The last word has no adjacent words.
        EXPECT_EQ(rescoreWordCentric(kubernetes, {"netes", "kuber"}, useBKTree), "netes kuber");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Theo", kKubernetesIds)}, {"the"}, useBKTree), "the");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Theo", kKubernetesIds)}, {"tho"}, useBKTree), "Theo");
        // "kube" (0.67) is two thirds of "Kubern" long and needs 0.8; "kubes" keeps the ordinary floor.
        EXPECT_EQ(rescoreWordCentric({termWithIds("Kubern", kKubernetesIds)}, {"kube"}, useBKTree), "kube");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Kubern", kKubernetesIds)}, {"kubes"}, useBKTree), "Kubern");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Often", kKubernetesIds)}, {"of", "tin"}, useBKTree), "of tin");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Often", kKubernetesIds)}, {"ot", "tin"}, useBKTree), "Often");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Kubernetes", kKubernetesIds), termWithIds("Kuberneteses", {2, 3})},
                               {"kuberneteses"}, useBKTree),
                  "kuberneteses");
        EXPECT_EQ(rescoreWordCentric({termWithIds("Kubernetes", kKubernetesIds, std::vector<std::string>{"kubernetez"}),
                                termWithIds("kubernetez", {2, 3})},
                               {"kubernetez"}, useBKTree),
                  "Kubernetes");
    }
}

TEST(WordCentricRescoringTest, aTermsOwnFloorWidensEveryWordsTreeSearch) {
    // "abcdefgh" is 3 edits (0.73) from the term, which accepts 0.7: found only when the search
    // floor drops to another term's 0.3 (radius 3 instead of 2).
    const CustomVocabularyTerm target = termWithIds("abcdefghxyz", kKubernetesIds, std::nullopt, 0.7f);
    EXPECT_EQ(rescoreWordCentric({target}, {"abcdefgh"}, true, 0.75f), "abcdefgh");
    EXPECT_EQ(rescoreWordCentric({target, termWithIds("zzzzzz", {2}, std::nullopt, 0.3f)}, {"abcdefgh"}, true, 0.75f),
              "abcdefghxyz");
}

}  // namespace
}  // namespace sonalith
