#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <memory>
#include <optional>

namespace sonalith {

// What a sliding-window recogniser keeps for rescoring confirmed windows against a custom
// vocabulary. Made whole by one configuration and replaced whole by the next, so a window
// always rescores with one consistent set.
struct SlidingWindowAsrManager::VocabularyBoosting {
    CustomVocabularyContext customVocabulary;
    std::shared_ptr<const CtcKeywordSpotter> ctcSpotter;
    std::shared_ptr<const VocabularyRescorer> vocabularyRescorer;
    std::optional<VocabSizeConfig> vocabSizeConfig;
};

}  // namespace sonalith
