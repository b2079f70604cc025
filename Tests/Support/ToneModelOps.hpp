#pragma once

#include "Support/ModelBundleBuilder.hpp"

#include <cstdint>
#include <string>

// Program pieces shared by the tiny streaming model sets whose transcript of a tone clip is known
// in advance (see EouModelSet.hpp and NemotronModelSet.hpp for the whole story).
namespace sonalith::testsupport::toneops {

inline constexpr int64_t kBands = 128;
inline constexpr int kToneFeatures = 3;  // band, loud, onset
inline constexpr float kLoudLevel = -6.0f;

// x[:, :, begin:end] of a rank-3 fp32 variable with `rows` rows.
void sliceTime(ModelBundleBuilder& b, const std::string& x, int64_t rows, int64_t begin, int64_t end, const std::string& out);

// From a [1, 128, (frames + 1) × groupFrames] mel variable whose first group is the context
// before the window: "tone_codes" [1, 3, frames] holding, per group after the first, its
// loudest band, whether that band's level passes -6, and whether it starts a tone (loud, and
// the group before quiet or another band).
void addToneCodes(ModelBundleBuilder& b, const std::string& groupedMel, int64_t frames, int64_t groupFrames);

// From "encoder_step"-like [1, 3, 1] and a decoder step whose channel 0 is the fed token:
// "tone_choice" fp32 [1, 1, 1] = the band for a tone's first frame unless it was just fed
// (then `repeatId`), `quietId` for a quiet frame, `blankId` otherwise.
void addToneChoice(ModelBundleBuilder& b, const std::string& encoderStep, const std::string& decoderStep, float blankId,
                   float quietId, const std::string& repeatChoice);

// `value` + 0 through a gather that, with the given probability, reads out of range and fails
// the prediction; "maybe_failed" fp32 of `value`'s shape [1, 1, 1].
void addChanceOfFailure(ModelBundleBuilder& b, const std::string& value, float probability);

}  // namespace sonalith::testsupport::toneops
