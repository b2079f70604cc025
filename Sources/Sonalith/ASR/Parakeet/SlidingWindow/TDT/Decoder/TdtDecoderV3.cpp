/*
 * Runs greedy token-and-duration decoding over one window's encoder output. decodeWithTimings
 * validates the output through EncoderFrameView, picks the start frame from the carried state and
 * the options, and hands the loop to a GreedyRun. prime seeds the decoder with a blank when the
 * state has no history; mainLoop walks frames with the joint model and emits tokens; finalize adds
 * extra joint steps on a last chunk. handBack then writes the recurrent arrays, last token and
 * time jump back into the caller's state. All model inputs and output backings are allocated once
 * per call and rewritten in place at every step.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/Probability.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

constexpr int kDefaultStartFrame = 25;

bool isPunctuation(int token) {
    return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(), token) !=
           ASRConstants::punctuationTokens.end();
}

// An override always wins. A fresh state starts at the context adjustment. A jump of 0 with no
// adjustment starts at 25. Otherwise the start is max(0, jump + adjustment), so jump 3 with
// adjustment -5 gives 0, and jump 2 with adjustment 4 gives 6.
int startFrame(const TdtDecoderState& state, const TdtDecodeOptions& options) {
    if (options.initialTimeIndexOverride) {
        return *options.initialTimeIndexOverride;
    }
    if (!state.timeJump) {
        return options.contextFrameAdjustment;
    }
    if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) {
        return kDefaultStartFrame;
    }
    return std::max(0, *state.timeJump + options.contextFrameAdjustment);
}

// No tokens; the returned state is a copy of the caller's, which is left unchanged.
TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

// One decoding call: the arrays it reuses for every step and the loop's variables.
class GreedyRun {
public:
    // label_ continues from the carried lastToken. The hypothesis' state is a copy that shares
    // arrays with the caller's state. target_length is fixed at 1 because exactly one token is fed
    // per decoder step.
    GreedyRun(TdtDecoderV3& decoder, const EncoderFrameView& frames, const ml::Model& decoderModel,
              const ml::Model& jointModel, TdtDecoderState& state, const TdtDecodeOptions& options,
              std::stop_token stopToken, int startFrame, int effectiveLength)
        : decoder_(decoder), tdt_(decoder.config.tdtConfig), frames_(frames), decoderModel_(decoderModel),
          jointModel_(jointModel), state_(state), options_(options), stopToken_(std::move(stopToken)),
          blank_(tdt_.blankId), length_(effectiveLength), last_(effectiveLength - 1), t_(startFrame),
          targets_(std::vector<int64_t>{1, 1}, MultiArrayDataType::Int32),
          targetLength_(std::vector<int64_t>{1}, MultiArrayDataType::Int32),
          encoderStep_(ANEMemoryUtils::createAlignedArray({1, decoder.config.encoderHiddenSize, 1},
                                                          MultiArrayDataType::Float32, true)),
          decoderStep_(ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1},
                                                          MultiArrayDataType::Float32, true)),
          jointInputs_(encoderStep_, decoderStep_),
          tokenIdBacking_(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32),
          tokenProbBacking_(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Float32),
          durationBacking_(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32),
          label_(state.lastToken) {
        targetLength_.data<int32_t>()[0] = 1;
        hypothesis_.decState = state;
    }

    TdtHypothesis run() {
        prime();
        mainLoop();
        if (options_.isLastChunk) {
            finalize();
        }
        return handBack();
    }

private:
    struct Decision {
        int token;
        float score;
        int duration;
    };

    // The hypothesis' copy of the state. Decoder steps run on it, and handBack copies its arrays
    // back into state_.
    TdtDecoderState& stepState() { return *hypothesis_.decState; }

    // Feeds one token to the decoder, which writes its new state over the state's own arrays.
    MultiArray runDecoder(int token, TdtDecoderState& state) {
        targets_.data<int32_t>()[0] = token;
        ml::DictionaryFeatureProvider inputs({{"targets", targets_},
                                              {"target_length", targetLength_},
                                              {"h_in", state.hiddenState},
                                              {"c_in", state.cellState}});
        // The prediction options belong to the decoder and outlive this call, so the backings are
        // reset each time to point at this state's arrays rather than those from a previous step.
        auto& backings = decoder_.modelInference.predictionOptions.outputBackings;
        backings.clear();
        backings.emplace("h_out", state.hiddenState);
        backings.emplace("c_out", state.cellState);
        const ml::DictionaryFeatureProvider output =
            decoderModel_.prediction(inputs, decoder_.modelInference.predictionOptions);
        state.update(output);
        return TdtDecoderV3::extractFeatureValue(output, "decoder", "Invalid decoder output", outputTypes::float32, 1);
    }

    void prepareProjection(const MultiArray& projection) {
        TdtModelInference::normalizeDecoderProjection(projection, decoderStep_);
    }

    // The projection of the label to feed: the cached one, else a decoder step that leaves the
    // cache empty.
    void prepareDecoderStep() {
        // A cached projection is reused without running the decoder. Without one, the decoder runs
        // on label_, or on blank when there is none, and its result is not cached.
        if (state_.predictorOutput) {
            prepareProjection(*state_.predictorOutput);
            return;
        }
        prepareProjection(runDecoder(label_.value_or(blank_), stepState()));
    }

    // Frames a duration bin stands for. A bin configured below zero counts as zero frames, so time
    // never runs backwards and every frame is left after at most two tokens.
    int framesFor(int durationBin) const {
        // With the default bins {0, 1, 2, 3, 4}, bin 2 advances 2 frames.
        return std::max(0, TdtDurationMapping::mapDurationBin(durationBin, tdt_.durationBins));
    }

    TdtJointDecision joint(int frame) {
        return decoder_.modelInference.runJointPrepared(
            frames_, frame, decoderStep_, jointModel_, encoderStep_, encoderStep_.data<float>(),
            encoderStep_.strides()[1], jointInputs_, tokenIdBacking_, tokenProbBacking_, durationBacking_,
            options_.language.has_value());
    }

    // A joint step with the script corrections applied and the duration mapped, not adjusted.
    Decision decide(int frame) {
        TdtJointDecision raw = joint(frame);
        Decision decision{raw.tokenId, clampProbability(raw.probability), 0};
        TdtDecoderV3::tokenLanguageFilter(decision.token, decision.score, raw.topKIds, raw.topKLogits,
                                          options_.language, options_.vocabulary, blank_);
        // The English blocklist applies only to a non-English Latin-script language, and only when
        // the top-k ids, top-k logits and vocabulary are all present.
        if (options_.language && script(*options_.language) == Script::latin &&
            *options_.language != Language::english && raw.topKIds && raw.topKLogits && options_.vocabulary) {
            TdtDecoderV3::applyEnglishBlocklist(decision.token, decision.score, *raw.topKIds, *raw.topKLogits,
                                                *options_.vocabulary, blank_);
        }
        decision.duration = framesFor(raw.durationBin);
        return decision;
    }

    void prime() {
        // A state with a last token or cached projection keeps its history. Otherwise both arrays
        // are zeroed, a blank is fed, and its projection is cached on state_. The hypothesis copy
        // is refreshed without the cache.
        if (state_.lastToken || state_.predictorOutput) {
            return;
        }
        state_.hiddenState.fill(0.0);
        state_.cellState.fill(0.0);
        state_.predictorOutput = runDecoder(blank_, state_);
        hypothesis_.decState = state_;
        hypothesis_.decState->predictorOutput.reset();
    }

    void record(int token, int timestamp, float score, int duration) {
        // Tokens before emitTokensAfterGlobalFrame are not recorded, but the caller still feeds
        // them, so the decoder state advances past them. scoreSum_ counts only recorded tokens.
        if (options_.emitTokensAfterGlobalFrame && timestamp < *options_.emitTokensAfterGlobalFrame) {
            return;
        }
        hypothesis_.ySequence.push_back(token);
        hypothesis_.timestamps.push_back(timestamp);
        hypothesis_.tokenConfidences.push_back(score);
        hypothesis_.tokenDurations.push_back(duration);
        scoreSum_ += score;
    }

    // Feeds an emitted token and caches its projection for the next step.
    void feed(int token) {
        // The cached projection is what prepareDecoderStep uses for the following joint step.
        label_ = token;
        state_.predictorOutput = runDecoder(token, stepState());
    }

    void mainLoop();
    void finalize();
    TdtHypothesis handBack();

    TdtDecoderV3& decoder_;
    const TdtConfig& tdt_;
    const EncoderFrameView& frames_;
    const ml::Model& decoderModel_;
    const ml::Model& jointModel_;
    TdtDecoderState& state_;
    const TdtDecodeOptions& options_;
    std::stop_token stopToken_;
    const int blank_;
    const int length_;
    const int last_;
    int t_;
    MultiArray targets_;
    MultiArray targetLength_;
    MultiArray encoderStep_;
    MultiArray decoderStep_;
    ReusableJointInputProvider jointInputs_;
    MultiArray tokenIdBacking_;
    MultiArray tokenProbBacking_;
    MultiArray durationBacking_;
    std::optional<int> label_;
    TdtHypothesis hypothesis_;
    float scoreSum_ = 0;
};

// A blank always advances at least one frame. A zero-duration token on the frame that already
// emitted is pushed forward one frame. Runs of blanks are skipped in the inner loop with the same
// decoder step, since no token was fed. A token is recorded only if its landing frame is still
// inside the window; otherwise t_ jumps there, the loop ends, and the overshoot becomes the next
// time jump.
void GreedyRun::mainLoop() {
    int symbols = 0;
    int lastEmit = -1;
    int emitted = 0;
    while (t_ < length_) {
        CancellationError::throwIfRequested(stopToken_);
        prepareDecoderStep();
        Decision decision = decide(t_);
        int d = decision.duration;
        if (decision.token == blank_) {
            d = std::max(d, 1);  // a blank always advances
        } else if (d == 0 && t_ == lastEmit && symbols > 0) {
            d = 1;
        }
        int newT = t_ + d;

        while (decision.token == blank_ && newT < length_) {
            t_ = newT;
            CancellationError::throwIfRequested(stopToken_);
            decision = decide(t_);
            d = decision.token == blank_ ? std::max(decision.duration, 1) : decision.duration;
            newT = t_ + d;
        }

        if (decision.token != blank_ && newT < length_) {
            // With the default limit of 150, the 151st token decision is not recorded, and the
            // loop stops at its landing frame.
            if (++emitted > tdt_.maxTokensPerChunk) {
                t_ = newT;
                break;
            }
            record(decision.token, t_ + options_.globalFrameOffset, decision.score, d);
            feed(decision.token);
            bool forceAdvance = false;
            // Counts tokens emitted on one frame. Reaching maxSymbolsPerStep (default 10) forces
            // one extra frame forward, capped at the last frame, and resets the count.
            if (t_ == lastEmit) {
                forceAdvance = ++symbols >= tdt_.maxSymbolsPerStep;
            } else if (tdt_.maxSymbolsPerStep <= 1) {
                forceAdvance = true;
            } else {
                symbols = 1;
                lastEmit = t_;
            }
            if (forceAdvance) {
                newT = std::min(last_, newT + 1);
                symbols = 0;
                lastEmit = -1;
            }
        }
        t_ = newT;
    }
}

// Extra joint steps at the window's end so that a token decided on the final frames is not lost.
void GreedyRun::finalize() {
    // Runs up to maxSymbolsPerStep joint steps, stopping after consecutiveBlankLimit blanks in a
    // row; the defaults are 10 and 5. Recorded timestamps are capped at the last frame. The cache
    // is cleared at the end so the next call starts with a decoder step.
    int blanksInRow = 0;
    const int lastViewFrame = frames_.count - 1;
    for (int i = 0; i < tdt_.maxSymbolsPerStep; ++i) {
        if (blanksInRow >= tdt_.consecutiveBlankLimit) {
            break;
        }
        CancellationError::throwIfRequested(stopToken_);
        // The steps cycle through three frames, each capped at the view's last frame. For example,
        // with t_ 100, length_ 100 and 100 frames, they are {99, 99, 98}.
        const int candidates[3] = {std::min(lastViewFrame, t_), std::min(lastViewFrame, last_),
                                   std::min(lastViewFrame, std::max(0, length_ - 2))};
        prepareDecoderStep();
        const TdtJointDecision raw = joint(candidates[i % 3]);
        const float score = clampProbability(raw.probability);
        int d = framesFor(raw.durationBin);
        if (raw.tokenId == blank_) {
            ++blanksInRow;
        } else {
            record(raw.tokenId, std::min(last_, t_) + options_.globalFrameOffset, score, d);
            feed(raw.tokenId);
            blanksInRow = 0;
        }
        d = std::max(d, 1);
        t_ = std::min(length_, t_ + d);
    }
    state_.predictorOutput.reset();
}

// The arrays are copied back because update may have replaced the step state's arrays. The cache
// is dropped after a punctuation label. The time jump is t_ - length_; for example, t_ 102 with
// length 100 gives 2. A last chunk clears it instead. The hypothesis score is the sum of the
// recorded confidences.
TdtHypothesis GreedyRun::handBack() {
    state_.hiddenState = stepState().hiddenState;
    state_.cellState = stepState().cellState;
    state_.lastToken = label_;
    if (label_ && isPunctuation(*label_)) {
        state_.predictorOutput.reset();
    }
    state_.timeJump = options_.isLastChunk ? std::nullopt : std::optional<int>(t_ - length_);
    hypothesis_.score = scoreSum_;
    hypothesis_.lastToken = label_;
    return std::move(hypothesis_);
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, TdtModelInference modelInference, AppLogger logger)
    : logger(std::move(logger)), config(std::move(config)), modelInference(std::move(modelInference)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              const TdtDecodeOptions& options, std::stop_token stopToken) {
    // Checked before EncoderFrameView, so fewer than two frames never throws and leaves the state
    // untouched.
    if (encoderSequenceLength < 2) {
        return emptyHypothesis(decoderState);
    }
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);
    const int start = startFrame(decoderState, options);
    // Frames beyond the actual audio are never decoded. A start at or past this bound returns an
    // empty result with the state unchanged.
    const int effectiveLength = std::min(encoderSequenceLength, actualAudioFrames);
    if (start >= effectiveLength) {
        return emptyHypothesis(decoderState);
    }
    GreedyRun run(*this, frames, decoderModel, jointModel, decoderState, options, std::move(stopToken), start,
                  effectiveLength);
    return run.run();
}

// A missing output throws the bare message. Any other fault appends its description after ": ".
ml::MultiArray TdtDecoderV3::extractFeatureValue(const ml::DictionaryFeatureProvider& provider, const std::string& key,
                                                 const std::string& errorMessage, ElementTypes types,
                                                 int64_t minCount) {
    return checkedOutput(provider, key, types, minCount, [&](const ModelOutputFault& fault) {
        if (fault.isMissing()) {
            return ASRError::processingFailed(errorMessage);
        }
        return ASRError::processingFailed(errorMessage + ": " + fault.description());
    });
}

}  // namespace sonalith
