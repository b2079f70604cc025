#pragma once

#include <vector>

namespace sonalith {

// Turns the joint model's duration-bin index into a number of encoder frames.
namespace TdtDurationMapping {

// `durationBins[index]`; throws ASRError::processingFailed
// ("Duration bin index out of range: <index>") for an index outside the bins.
int mapDurationBin(int index, const std::vector<int>& durationBins);

}  // namespace TdtDurationMapping

}  // namespace sonalith
