/*
 * Transcribes whole clips with SenseVoice. The audio is checked for finite samples, turned into
 * feature frames by the preprocessor model, capped at the largest bucket, and zero-padded into the
 * smallest bucket that holds it. The encoder receives it together with the language and
 * text-normalisation ids. Its CTC logits are decoded greedily, mapped to text through the
 * vocabulary and stripped of "<|...|>" tags. Between calls the manager keeps only its models and
 * the two ids.
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/ASR/Shared/OfflineArrays.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// The function-local static is created once, on first use.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// Prefixes the model name so that failures read as "SenseVoice encoder" or "SenseVoice
// preprocessor".
const MultiArray& requireOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name, const char* model) {
    return OfflineArrays::requireOutput(outputs, name, std::string("SenseVoice ") + model);
}

[[noreturn]] void misshapen(const char* model, const std::string& name, const MultiArray& array, const std::string& expected) {
    throw ASRError::processingFailed(std::string("SenseVoice ") + model + " produced `" + name + "` of shape " +
                                     ml::shapeText(array.shape()) + ", expected " + expected);
}

// Frame f's best id: the scan starts at index 0 and moves only to a strictly greater value.
int64_t bestId(const MultiArray& logits, int64_t frame, int64_t vocabularySize) {
    if (logits.dataType() == MultiArrayDataType::Float32) {
        // The Float32 path walks raw memory with the array's strides, so non-contiguous layouts
        // still read correctly.
        const float* row = logits.data<float>() + frame * logits.strides()[1];
        const int64_t step = logits.strides()[2];
        int64_t best = 0;
        for (int64_t j = 1; j < vocabularySize; ++j) {
            // The strict comparison keeps the first of equal maxima: scores 0.2, 0.9, 0.9 give id
            // 1.
            if (row[j * step] > row[best * step]) best = j;
        }
        return best;
    }
    // Other data types are read element by element as doubles, with the same tie rule.
    std::array<int64_t, 3> index{0, frame, 0};
    double bestValue = logits.value(index);
    int64_t best = 0;
    for (index[2] = 1; index[2] < vocabularySize; ++index[2]) {
        const double value = logits.value(index);
        if (value > bestValue) {
            bestValue = value;
            best = index[2];
        }
    }
    return best;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

// force is false, so the set is downloaded only when missing.
SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision, ProgressHandler progressHandler) {
    auto folder = SenseVoiceModels::download(precision, false, std::move(progressHandler));
    return SenseVoiceManager(SenseVoiceModels::load(folder, precision), SenseVoiceConfig::defaultLanguage,
                             SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) const { return transcribeDetailed(audio).text; }

OfflineTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) const {
    // Non-finite audio is rejected before any model runs.
    requireFiniteSamples(audio, ASRError::nonFiniteAudio);
    const auto [features, fullFrames] =
        OfflineArrays::runWaveformPreprocessor(*models_.preprocessor, audio, "SenseVoice", SenseVoiceConfig::maxFrames);
    int64_t frames = fullFrames;
    // For example, 2000 frames are cut to 1800, and the result reports isTruncated.
    if (frames > SenseVoiceConfig::maxFrames) {
        logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                         std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    const std::vector<int64_t> ids = runEncoderAndDecode(features, frames);
    return {.text = removingTags(decodeCtcTokenIds(ids, models_.vocabulary)), .isTruncated = frames < fullFrames};
}

// Greedy CTC over the frames the input filled plus the query frames: the best id of each
// frame, kept when it is no blank and differs from the previous frame's id (blanks included).
std::vector<int64_t> SenseVoiceManager::runEncoderAndDecode(const std::vector<float>& features, int64_t frames) const {
    // frames is at most 1800 here, so the bucket always holds it. With 300 frames, speech is
    // padded to 512 rows and speech_lengths carries the real 300.
    const int bucket = SenseVoiceConfig::pickBucket(frames);
    ml::DictionaryFeatureProvider inputs;
    inputs.set("speech", OfflineArrays::zeroPaddedFloats({1, bucket, SenseVoiceConfig::featureDim}, features.data(),
                                                         frames * SenseVoiceConfig::featureDim));
    inputs.set("speech_lengths", OfflineArrays::int32Value(static_cast<int32_t>(frames)));
    inputs.set("language", OfflineArrays::int32Value(language_));
    inputs.set("textnorm", OfflineArrays::int32Value(textNorm_));
    const auto outputs = models_.encoder->prediction(inputs);
    const MultiArray& logits = requireOutput(outputs, "ctc_logits", "encoder");
    if (logits.shape().size() != 3 || logits.shape()[2] < 1) misshapen("encoder", "ctc_logits", logits, "[1, F, V]");
    // Decodes the input frames plus 4, capped at the logits' frame count; for example, 300 input
    // frames give 304.
    const int64_t decoded = std::min(logits.shape()[1], frames + SenseVoiceConfig::numQueryTokens);
    std::vector<int64_t> ids;
    // Starting at −1 means the first non-blank id is always kept. Because previous also records
    // blanks, "a blank a" keeps a twice while "a a" keeps it once.
    int64_t previous = -1;
    for (int64_t frame = 0; frame < decoded; ++frame) {
        const int64_t id = bestId(logits, frame, logits.shape()[2]);
        if (id != SenseVoiceConfig::blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return ids;
}

std::string SenseVoiceManager::removingTags(std::string_view text) {
    std::string kept;
    size_t position = 0;
    while (position < text.size()) {
        const size_t open = text.find("<|", position);
        if (open == std::string_view::npos) break;
        const size_t bar = text.find('|', open + 2);
        // A tag counts only when "|>" follows the next '|'. "<|en|>Hi" becomes "Hi", while "a<|b"
        // has no closing bar and is kept whole, one character at a time.
        if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
            kept.append(text, position, open - position);
            position = bar + 2;
        } else {
            kept.append(text, position, open + 1 - position);
            position = open + 1;
        }
    }
    kept.append(text.substr(std::min(position, text.size())));
    // Only spaces and tabs are trimmed, so newlines survive.
    return std::string(TextRules::trimmedSpacesAndTabs(kept));
}

}  // namespace sonalith
