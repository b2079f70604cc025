/*
 * Tests EncoderFrameView, which reads frames out of a [1, a, b] encoder output whose hidden axis
 * may be axis 1 or axis 2 and whose strides need not be dense. The encoder helper stores 1000 t +
 * h at each (h, t), so a copied value names its source element in any layout. Layout cases check
 * the chosen axes, frame count and strides, and copy every frame into a strided destination.
 * Reject cases check the exact ASRError message for each bad shape, length or type, and the last
 * two tests check frame index and stride limits in copyFrame.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Element (h, t) holds 1000 t + h, whatever the layout.
MultiArray encoder(std::vector<int64_t> shape, std::vector<int64_t> strides, int hiddenAxis,
                   MultiArrayDataType type = MultiArrayDataType::Float32) {
    // Strides are passed explicitly so that each case controls the memory layout, not just the
    // shape.
    MultiArray array(shape, type, std::move(strides));
    // The batch index stays 0, and time takes whichever of axes 1 and 2 is not hidden.
    const int timeAxis = hiddenAxis == 1 ? 2 : 1;
    for (int64_t h = 0; h < shape[static_cast<size_t>(hiddenAxis)]; ++h) {
        for (int64_t t = 0; t < shape[static_cast<size_t>(timeAxis)]; ++t) {
            std::vector<int64_t> index{0, 0, 0};
            index[static_cast<size_t>(hiddenAxis)] = h;
            index[static_cast<size_t>(timeAxis)] = t;
            // For example, h = 3 and t = 2 store 2003, so a copied value shows exactly which
            // element it came from.
            array.setValue(index, static_cast<double>(1000 * t + h));
        }
    }
    return array;
}

// validLength is what the view is given and expectedCount is what it reports. In these cases the
// count is the smaller of validLength and the time dimension; 9 against 5 frames gives 5.
struct LayoutCase {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    int hiddenAxis;
    int validLength;
    int expectedCount;
};

class EncoderFrameViewLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EncoderFrameViewLayoutTest, copiesEveryFrameIntoAPaddedDestination) {
    const auto& param = GetParam();
    const int hidden = static_cast<int>(param.shape[static_cast<size_t>(param.hiddenAxis)]);
    MultiArray output = encoder(param.shape, param.strides, param.hiddenAxis);
    EncoderFrameView view(output, param.validLength, hidden);
    EXPECT_EQ(view.hiddenAxis, param.hiddenAxis);
    EXPECT_EQ(view.timeAxis, param.hiddenAxis == 1 ? 2 : 1);
    EXPECT_EQ(view.count, param.expectedCount);
    EXPECT_EQ(view.hiddenSize, hidden);
    // In hiddenMajorOddStrides, for example, the time stride is 3 and the hidden stride is 31.
    EXPECT_EQ(view.timeStride, param.strides[static_cast<size_t>(view.timeAxis)]);
    EXPECT_EQ(view.hiddenStride, param.strides[static_cast<size_t>(param.hiddenAxis)]);
    EXPECT_EQ(view.timeBaseOffset, 0);

    // Copying with destination stride 16 puts hidden value h at index 16 h, and the -1 prefill
    // exposes any slot that was not written.
    std::vector<float> destination(static_cast<size_t>(hidden) * 16, -1.0f);
    for (int t = 0; t < view.count; ++t) {
        view.copyFrame(t, destination.data(), 16);
        for (int h = 0; h < hidden; ++h) {
            ASSERT_EQ(destination[static_cast<size_t>(h) * 16], static_cast<float>(1000 * t + h)) << t << "," << h;
        }
        ASSERT_EQ(destination[1], -1.0f);  // between the strided slots nothing is written
    }
}

// In bothDimsEqualPicksHiddenFirst both axes are 6, the expected hidden size, and axis 1 is taken
// as hidden.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EncoderFrameViewLayoutTest,
    ::testing::Values(
        LayoutCase{"hiddenMajorDense", {1, 6, 5}, {30, 5, 1}, 1, 5, 5},
        LayoutCase{"timeMajorDense", {1, 5, 6}, {30, 6, 1}, 2, 9, 5},
        LayoutCase{"hiddenMajorOddStrides", {1, 6, 5}, {200, 31, 3}, 1, 4, 4},
        LayoutCase{"timeMajorOddStrides", {1, 5, 6}, {300, 37, 5}, 2, 5, 5},
        LayoutCase{"bothDimsEqualPicksHiddenFirst", {1, 6, 6}, {36, 6, 1}, 1, 6, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the axis choice is checked, so unfilled arrays of 1024 hidden values and 188 frames are
// enough in both orders.
TEST(EncoderFrameView, decoderSizedLayoutsChooseTheirAxes) {
    EncoderFrameView hiddenMajor(MultiArray(std::vector<int64_t>{1, 1024, 188}, MultiArrayDataType::Float32), 188, 1024);
    EXPECT_EQ(hiddenMajor.hiddenAxis, 1);
    EXPECT_EQ(hiddenMajor.timeAxis, 2);
    EncoderFrameView timeMajor(MultiArray(std::vector<int64_t>{1, 188, 1024}, MultiArrayDataType::Float32), 188, 1024);
    EXPECT_EQ(timeMajor.hiddenAxis, 2);
    EXPECT_EQ(timeMajor.timeAxis, 1);
}

struct RejectCase {
    const char* name;
    std::vector<int64_t> shape;
    MultiArrayDataType type;
    int validLength;
    int expectedHidden;
    const char* message;
};

class EncoderFrameViewRejectTest : public ::testing::TestWithParam<RejectCase> {};

// Constructing the view alone must throw, with exactly the case's message.
TEST_P(EncoderFrameViewRejectTest, failsWithItsDetail) {
    const auto& param = GetParam();
    MultiArray output(param.shape, param.type);
    EXPECT_THAT([&] { EncoderFrameView(output, param.validLength, param.expectedHidden); },
                ThrowsMessage<ASRError>(StrEq(param.message)));
}

// A zero validLength and a zero time dimension give the same no-frames message. The Float16 case
// has an otherwise valid shape, so its type error is the one raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderFrameViewRejectTest,
    ::testing::Values(
        RejectCase{"rankTwo", {1, 1024}, MultiArrayDataType::Float32, 1, 1024,
                   "ASR processing failed: Invalid encoder output shape: [1, 1024]"},
        RejectCase{"batchTwo", {2, 1024, 4}, MultiArrayDataType::Float32, 4, 1024,
                   "ASR processing failed: Unsupported batch dimension: 2"},
        RejectCase{"hiddenMismatch", {1, 512, 188}, MultiArrayDataType::Float32, 188, 1024,
                   "ASR processing failed: Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        RejectCase{"noValidFrames", {1, 8, 4}, MultiArrayDataType::Float32, 0, 8,
                   "ASR processing failed: Encoder output has no frames"},
        RejectCase{"noTimeFrames", {1, 8, 0}, MultiArrayDataType::Float32, 3, 8,
                   "ASR processing failed: Encoder output has no frames"},
        RejectCase{"halfPrecisionAfterShapeChecks", {1, 8, 4}, MultiArrayDataType::Float16, 4, 8,
                   "ASR processing failed: Unsupported encoder output type: Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

// Valid indices are [0, count), so 100 and -1 throw and 99 works. With destination stride 1,
// hidden value 3 of frame 99 reads 1000 * 99 + 3 = 99003.
TEST(EncoderFrameView, copyFrameRejectsIndicesOutsideTheValidFrames) {
    MultiArray output = encoder({1, 4, 188}, {752, 188, 1}, 1);
    // The time dimension is 188 but only 100 frames are valid, so count is 100.
    EncoderFrameView view(output, 100, 4);
    EXPECT_EQ(view.count, 100);
    float destination[4];
    EXPECT_THAT([&] { view.copyFrame(100, destination, 1); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Encoder frame index out of range: 100")));
    EXPECT_THAT([&] { view.copyFrame(-1, destination, 1); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Encoder frame index out of range: -1")));
    view.copyFrame(99, destination, 1);
    EXPECT_EQ(destination[3], 99003.0f);
}

// Stride limits are checked when copyFrame runs, here on copies of the view with hiddenStride
// edited. A stride of 0 is invalid, 2^31 is out of range, and so is a destination stride of 2^31.
TEST(EncoderFrameView, copyFrameChecksStrides) {
    MultiArray output = encoder({1, 4, 3}, {12, 3, 1}, 1);
    EncoderFrameView view(output, 3, 4);
    float destination[4];
    EncoderFrameView zeroStride = view;
    zeroStride.hiddenStride = 0;
    EXPECT_THAT([&] { zeroStride.copyFrame(0, destination, 1); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Invalid hidden stride: 0")));
    EncoderFrameView wideStride = view;
    wideStride.hiddenStride = int64_t{1} << 31;
    EXPECT_THAT([&] { wideStride.copyFrame(0, destination, 1); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Hidden stride exceeds supported range")));
    EXPECT_THAT([&] { view.copyFrame(0, destination, int64_t{1} << 31); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Destination stride exceeds supported range")));
}

}  // namespace
}  // namespace sonalith
