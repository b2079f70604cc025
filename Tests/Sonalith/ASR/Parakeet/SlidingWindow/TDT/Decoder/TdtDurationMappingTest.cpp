/*
 * Checks that a TDT duration bin index maps to the frame count stored at that position in the bins
 * vector. Any index outside the vector, including every index into an empty one, raises an
 * ASRError whose message carries the offending index.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const std::vector<int> kBins{0, 1, 2, 3, 4};

TEST(TdtDurationMapping, mapsEachBinToItsFrames) {
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, kBins), 0);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, kBins), 4);
    // A custom table shows that the result is the stored value and not the index: bin 1 of {0, 7}
    // advances 7 frames.
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(1, {0, 7}), 7);
}

TEST(TdtDurationMapping, rejectsIndicesOutsideTheBins) {
    EXPECT_THAT([] { TdtDurationMapping::mapDurationBin(5, kBins); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Duration bin index out of range: 5")));
    EXPECT_THAT([] { TdtDurationMapping::mapDurationBin(-1, kBins); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Duration bin index out of range: -1")));
    // With no bins, even index 0 is out of range, so an empty table always fails.
    EXPECT_THAT([] { TdtDurationMapping::mapDurationBin(0, {}); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Duration bin index out of range: 0")));
}

}  // namespace
}  // namespace sonalith
