/*
 * Adds shared pieces of a model program to a ModelBundleBuilder by chaining ops that read and
 * write variables named by strings. addToneCodes turns a grouped mel input into per-frame tone
 * codes. addToneChoice turns one encoder step and one decoder step into a token choice.
 * addChanceOfFailure wraps a value so that a prediction may fail. The variables they write, such
 * as "grouped", "code" or "tone_choice", have fixed names that later ops and callers refer to.
 */
#include "Support/ToneModelOps.hpp"

namespace sonalith::testsupport::toneops {
namespace {

using B = ModelBundleBuilder;

void sliceChannel(B& b, const std::string& x, int32_t channel, const std::string& out) {
    // Takes channel `channel` at time step 0 of a [1, C, T] variable, giving [1, 1, 1]; the begin
    // and end rows pin batch 0.
    b.op("slice_by_index", {{"x", x}, {"begin", b.ints({0, channel, 0})}, {"end", b.ints({1, channel + 1, 1})}},
         {{out, "fp32", {1, 1, 1}}});
}

}  // namespace

void sliceTime(B& b, const std::string& x, int64_t rows, int64_t begin, int64_t end, const std::string& out) {
    b.op("slice_by_index",
         {{"x", x}, {"begin", b.ints({0, 0, int32_t(begin)})}, {"end", b.ints({1, int32_t(rows), int32_t(end)})}},
         {{out, "fp32", {1, rows, end - begin}}});
}

void addToneCodes(B& b, const std::string& groupedMel, int64_t frames, int64_t groupFrames) {
    // There is one extra group, the context before the window, so every reported frame has a group
    // before it to compare with. Example: frames 2 with groupFrames 4 needs 12 mel frames, in 3
    // groups.
    const int64_t groups = frames + 1;
    const int64_t f = frames;
    b.op("reshape", {{"x", groupedMel}, {"shape", b.ints({1, int32_t(kBands), int32_t(groups), int32_t(groupFrames)})}},
         {{"grouped", "fp32", {1, kBands, groups, groupFrames}}})
        .op("reduce_mean", {{"x", "grouped"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"group_mel", "fp32", {1, kBands, groups}}})
        .op("reduce_max", {{"x", "group_mel"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}},
            {{"level", "fp32", {1, 1, groups}}})
        .op("reduce_argmax", {{"x", "group_mel"}, {"axis", b.intScalar(1)}, {"keep_dims", b.boolScalar(true)}},
            {{"band_index", "int32", {1, 1, groups}}})
        .op("cast", {{"x", "band_index"}, {"dtype", b.string("fp32")}}, {{"band", "fp32", {1, 1, groups}}})
        .op("greater", {{"x", "level"}, {"y", b.floatScalar(kLoudLevel)}}, {{"loud_flag", "bool", {1, 1, groups}}})
        .op("cast", {{"x", "loud_flag"}, {"dtype", b.string("fp32")}}, {{"loud", "fp32", {1, 1, groups}}});
    // Groups 1 to f are "now" and groups 0 to f−1 are "before", so frame i compares group i+1 with
    // group i. Example: group bands [5, 5, 7], all loud, frames 2 give band_now [5, 7],
    // band_before [5, 5] and onset [0, 1].
    sliceTime(b, "band", 1, 1, f + 1, "band_now");
    sliceTime(b, "band", 1, 0, f, "band_before");
    sliceTime(b, "loud", 1, 1, f + 1, "loud_now");
    sliceTime(b, "loud", 1, 0, f, "loud_before");
    b.op("not_equal", {{"x", "band_now"}, {"y", "band_before"}}, {{"band_changed", "bool", {1, 1, f}}})
        .op("less", {{"x", "loud_before"}, {"y", b.floatScalar(0.5f)}}, {{"quiet_before", "bool", {1, 1, f}}})
        .op("logical_or", {{"x", "band_changed"}, {"y", "quiet_before"}}, {{"new_run", "bool", {1, 1, f}}})
        .op("greater", {{"x", "loud_now"}, {"y", b.floatScalar(0.5f)}}, {{"loud_now_flag", "bool", {1, 1, f}}})
        .op("logical_and", {{"x", "loud_now_flag"}, {"y", "new_run"}}, {{"onset_flag", "bool", {1, 1, f}}})
        .op("cast", {{"x", "onset_flag"}, {"dtype", b.string("fp32")}}, {{"onset", "fp32", {1, 1, f}}})
        .op("concat", {{"values", "(band_now, loud_now, onset)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"tone_codes", "fp32", {1, kToneFeatures, f}}});
}

void addToneChoice(B& b, const std::string& encoderStep, const std::string& decoderStep, float blankId, float quietId,
                   const std::string& repeatChoice) {
    // Channels 0 to 2 of the encoder step are read as code, loud and onset, the order in which
    // addToneCodes concatenates them.
    sliceChannel(b, encoderStep, 0, "code");
    sliceChannel(b, encoderStep, 1, "is_loud");
    sliceChannel(b, encoderStep, 2, "is_onset");
    sliceChannel(b, decoderStep, 0, "last_token");
    // The three selects apply in order of precedence. A frame that is not loud gives quietId
    // whatever else holds. A loud frame that starts no tone gives blankId. An onset gives the
    // code, unless the last token equals that code, in which case it gives the variable named by
    // repeatChoice. Example: loud, onset, code 12 with last token 12 picks repeatChoice.
    b.constFloats("blank", "fp32", {1, 1, 1}, {blankId})
        .constFloats("quiet", "fp32", {1, 1, 1}, {quietId})
        .op("add", {{"x", "code"}, {"y", b.floatScalar(1.0f)}}, {{"follower", "fp32", {1, 1, 1}}})
        .op("not_equal", {{"x", "code"}, {"y", "last_token"}}, {{"fresh", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "is_onset"}, {"y", b.floatScalar(0.5f)}}, {{"starts", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "is_loud"}, {"y", b.floatScalar(0.5f)}}, {{"speaks", "bool", {1, 1, 1}}})
        .op("select", {{"cond", "fresh"}, {"a", "code"}, {"b", repeatChoice}}, {{"onset_choice", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "starts"}, {"a", "onset_choice"}, {"b", "blank"}}, {{"spoken", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "speaks"}, {"a", "spoken"}, {"b", "quiet"}}, {{"tone_choice", "fp32", {1, 1, 1}}});
}

void addChanceOfFailure(B& b, const std::string& value, float probability) {
    // random_bernoulli draws 1 with the given probability, else 0; times 5, that indexes 0 or 5
    // into the two-element constant, and index 5 lies beyond it. Index 0 reads 0, so on success
    // the result equals `value`, with [1] broadcast to [1, 1, 1].
    b.op("random_bernoulli", {{"shape", b.ints({1})}, {"prob", b.floatScalar(probability)}}, {{"unlucky", "fp32", {1}}})
        .op("mul", {{"x", "unlucky"}, {"y", b.floatScalar(5.0f)}}, {{"unlucky_index_f", "fp32", {1}}})
        .op("cast", {{"x", "unlucky_index_f"}, {"dtype", b.string("int32")}}, {{"unlucky_index", "int32", {1}}})
        .constFloats("two_zeros", "fp32", {2}, {0.0f, 0.0f})
        .op("gather", {{"x", "two_zeros"}, {"indices", "unlucky_index"}, {"axis", b.intScalar(0)}}, {{"nothing", "fp32", {1}}})
        .op("add", {{"x", value}, {"y", "nothing"}}, {{"maybe_failed", "fp32", {1, 1, 1}}});
}

}  // namespace sonalith::testsupport::toneops
