// Decoder and joint bundles of the real Parakeet TDT sizes with random weights, shared by the
// benchmarks that need model calls of realistic cost.
#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ParakeetRealSizeSet.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace sonalith::benchsupport {

inline constexpr int64_t kEncoderWidth = testsupport::kRealSizeEncoderWidth;
inline constexpr int64_t kWidth = testsupport::kRealSizeDecoderWidth;
inline constexpr int64_t kTokens = testsupport::kRealSizeTokens;
inline constexpr int64_t kDurations = testsupport::kRealSizeDurations;

using testsupport::randomValues;

// A two-layer LSTM decoder of width 640 over 8,193 tokens (fp32), written to `bundle` and loaded.
std::shared_ptr<ml::Model> realSizeDecoder(const std::filesystem::path& bundle, std::mt19937& random);

// A joint over 8,193 tokens and 5 durations, written to `bundle` and loaded. Hidden unit 0 is
// relu(encoder channel 0) and drives the blank logit: a frame whose channel 0 is positive is
// blank, a silent frame emits a (random) token; duration bin 1 always wins.
std::shared_ptr<ml::Model> realSizeJoint(const std::filesystem::path& bundle, std::mt19937& random);

}  // namespace sonalith::benchsupport
