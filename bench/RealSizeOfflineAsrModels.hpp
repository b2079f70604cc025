// Paraformer and SenseVoice sets of the real widths and depths with random weights, in the
// real file names, feature names and shapes: 512-wide encoders of 50 blocks (4 heads,
// feed-forward 2,048) over the 512-frame bucket, the Paraformer decoder's 16 blocks over its 128
// token slots with logits over 8,404 ids, the CIF weights from a projection and a sigmoid, and
// SenseVoice's four query rows from the language and normalisation ids with CTC logits over
// 25,055 ids. The preprocessors are the tiny sets' (their work is small beside the encoders).
// Conformer blocks stand in for the models' own attention blocks (same widths, comparable work);
// the Paraformer decoder attends over its token slots only.
#pragma once

#include <filesystem>

namespace sonalith::benchsupport {

void writeRealSizeParaformerSet(const std::filesystem::path& folder);  // fp16 precision
void writeRealSizeSenseVoiceSet(const std::filesystem::path& folder);  // fp16 precision

}  // namespace sonalith::benchsupport
