#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonalith {

// What `CustomVocabularyContext::loadWithCtcTokens` gives: the vocabulary with CTC token ids and
// the loaded CTC models.
struct CustomVocabularyWithCtcModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace sonalith
