// Rescoring on log-probabilities that the tiny CTC set computes from a clip through the model
// runtime, as the sliding-window recogniser drives it.
#include "RescorerFixtures.hpp"

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::StartsWith;

// The clip puts five blank frames before the Kubernetes ids 28–31. The hand-made transcript tokens
// cover the same frames 5 to 9 but spell "cube er netes". The rescorer should then replace those
// three words with one term through its multi-word CTC comparison.
TEST(RescoringEndToEndTest, theClipSaysKubernetesWhereTheTranscriptHeardCubeErNetes) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeCtcSet(folder.path());
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m),
                                    testsupport::kCtcBlankId);
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {rescorerfixtures::termWithIds("Kubernetes", rescorerfixtures::kKubernetesIds)};
    const std::vector<float> clip = testsupport::ctcClip({-1, -1, -1, -1, -1, 28, 29, 30, 31}, 16000);
    const auto spotted = spotter.spotKeywordsWithLogProbs(clip, vocabulary);
    ASSERT_FALSE(spotted.logProbs.empty());

    // Using the spotter's own frame duration makes each token's time fall on the frame where the
    // clip's id peaks. For example, "▁cu" starts at 5·d, which is frame 5, where id 28 peaks.
    const double d = spotted.frameDuration;
    const std::vector<TokenTiming> tokens{{"\u2581cu", 32, 5 * d, 5.5 * d, 1}, {"be", 33, 5.5 * d, 6 * d, 1},
                                          {"\u2581er", 34, 6 * d, 7 * d, 1},   {"\u2581net", 35, 7 * d, 8 * d, 1},
                                          {"es", 31, 8 * d, 9 * d, 1}};
    const VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config{}, folder.path());
    // The tier is the one for a vocabulary of a single term. The similarity floor is the larger of
    // the vocabulary's value and the tier's value.
    const VocabSizeConfig tier = ContextBiasingConstants::rescorerConfig(1);
    const auto output = rescorer.ctcTokenRescore("cube er netes", tokens, spotted.logProbs, d, tier.cbw, 0.5,
                                                 std::max(vocabulary.minSimilarity, tier.minSimilarity));
    EXPECT_EQ(output.text, "Kubernetes");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_THAT(output.replacements[0].reason, StartsWith("CTC-vs-CTC (multi-word): 'Kubernetes'="));
}

}  // namespace
}  // namespace sonalith
