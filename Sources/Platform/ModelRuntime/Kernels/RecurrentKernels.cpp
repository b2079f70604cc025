// lstm, gru and rnn on time-major input [seq, batch, input]. The input projections of many steps
// are one sgemm; each step then adds one recurrent product. Gate blocks follow the
// program's layout: lstm i, f, o, z; gru r, o, z.
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {

namespace {

using kernels::MatrixOperand;

enum class Activation { sigmoid, tanh, relu, hardSigmoid, linear };

// scaled_tanh runs with its default alpha and beta (1, 1), which is tanh.
Activation readActivation(const OpContext& ctx, const char* name, const char* fallback) {
    // The name falls back to `fallback` when the parameter is absent, and names are matched
    // exactly as written.
    const std::string value = ctx.stringParam(name, fallback);
    if (value == "sigmoid") return Activation::sigmoid;
    if (value == "tanh" || value == "scaled_tanh") return Activation::tanh;
    if (value == "relu") return Activation::relu;
    if (value == "hard_sigmoid") return Activation::hardSigmoid;
    if (value == "linear") return Activation::linear;
    // Any other name is reported through ctx.fail, together with the accepted list.
    ctx.fail(std::string(name) + " \"" + value +
             "\" is not one of sigmoid, tanh, relu, scaled_tanh, hard_sigmoid, linear");
}

// Rewrites `count` contiguous floats in place, and linear leaves them unchanged. Callers apply it
// to whole gate blocks, e.g. lstm's adjacent i and f blocks in one call over 2H.
void activate(Activation activation, float* values, int64_t count) {
    switch (activation) {
        case Activation::sigmoid:
            for (int64_t i = 0; i < count; ++i) values[i] = 1.0f / (1.0f + std::exp(-values[i]));
            return;
        case Activation::tanh:
            for (int64_t i = 0; i < count; ++i) values[i] = std::tanh(values[i]);
            return;
        case Activation::relu:
            for (int64_t i = 0; i < count; ++i) values[i] = std::max(values[i], 0.0f);
            return;
        case Activation::hardSigmoid:
            // A piecewise linear sigmoid: x = 1 gives 0.7, x = 3 gives 1.1 clamped to 1, and x =
            // -3 gives 0.
            for (int64_t i = 0; i < count; ++i) values[i] = std::clamp(0.2f * values[i] + 0.5f, 0.0f, 1.0f);
            return;
        case Activation::linear:
            return;
    }
}

// Four per-thread buffers that only grow and are reused across calls. Slot 0 holds the input
// projection and slot 1 the hidden state. Slot 2 holds the lstm cell or the gru product. Slot 3
// holds lstm's squashed row or gru's r * h. Earlier contents are not cleared, so each user writes
// before it reads. A pointer from data() stays valid only until the same slot is requested larger
// on the same thread.
std::vector<float>& scratch(int slot, size_t floats) {
    thread_local std::vector<float> buffers[4];
    std::vector<float>& buffer = buffers[slot];
    if (buffer.size() < floats) buffer.resize(floats);
    return buffer;
}

// The sizes shared by the three layers, read from x and weight_ih ([gates * H, I]).
struct SequenceShape {
    int64_t steps = 0;
    int64_t batch = 0;
    int64_t inputs = 0;
    int64_t hidden = 0;
};

// `gates` is the number of H-row blocks stacked in weight_ih: 4 for lstm, 3 for gru, 1 for rnn.
SequenceShape readSequenceShape(const OpContext& ctx, const Tensor& x, const Tensor& inputWeights, int64_t gates) {
    if (x.rank() != 3) {
        ctx.fail("x must be [seq, batch, input] (got shape " + kernels::shapeText(x.shape()) + ")");
    }
    // H is derived only when weight_ih is rank 2, so shape()[0] is not read for another rank. For
    // example, weight_ih [512, 64] with 4 gates gives H = 128, while [510, 64] fails the
    // divisibility check below.
    const SequenceShape shape{.steps = x.shape()[0], .batch = x.shape()[1], .inputs = x.shape()[2],
                              .hidden = inputWeights.rank() == 2 ? inputWeights.shape()[0] / gates : 0};
    // An H of 0 is rejected, and the column count must equal x's input size.
    if (inputWeights.rank() != 2 || inputWeights.shape()[0] % gates != 0 || shape.hidden == 0 ||
        inputWeights.shape()[1] != shape.inputs) {
        ctx.fail("weight_ih " + kernels::shapeText(inputWeights.shape()) + " must be [" + std::to_string(gates) +
                 " * hidden, " + std::to_string(shape.inputs) + "]");
    }
    return shape;
}

// The weight as held: products take it through kernels::weightOperand, which reads a stored fp16
// weight in place where it can.
const Tensor& requireWeights(const OpContext& ctx, const char* name, const Shape& shape) {
    // Only the shape is checked here; the reference returned is the tensor floatInput gave.
    const Tensor& value = kernels::floatInput(ctx, name);
    if (value.shape() != shape) {
        ctx.fail(std::string(name) + " " + kernels::shapeText(value.shape()) + " must be " + kernels::shapeText(shape));
    }
    return value;
}

// An absent input yields nullptr, which callers treat as zeros or as no bias. A present one is
// checked by requireCount against a flat element count, not a shape.
const float* optionalVector(const OpContext& ctx, const char* name, int64_t count) {
    const Tensor* value = kernels::optionalFloatInput(ctx, name);
    if (value == nullptr) return nullptr;
    kernels::requireCount(ctx, name, *value, count);
    return value->f32();
}

// Where one direction writes: columns [offset, offset + H) of rows `width` wide.
struct DirectionOutput {
    // Rows are `width` floats, and each direction fills only its own H columns, so both
    // bidirectional halves share one tensor.
    float* sequence = nullptr;  // [seq or 1, batch, width]
    float* finalHidden = nullptr;
    // Null for gru and rnn; only runLstm stores into it.
    float* finalCell = nullptr;  // lstm only
    int64_t width = 0;
    // 0 for a forward or single direction, and H for the backward half of a bidirectional lstm.
    int64_t offset = 0;
    // Walk time from steps - 1 down to 0.
    bool isReverse = false;
    // When false, `sequence` has a single row, written once at the last processed step.
    bool isSequence = false;
    bool isAlignedToInput = false;  // bidirectional backward half: output[t] belongs to input t
};

// Rows [batch, hidden] of a [batch, width] state starting at column `offset`, or zeros.
void loadState(const float* initial, const SequenceShape& s, const DirectionOutput& out, float* state) {
    // Reads this direction's H columns from each batch row of a state laid out like the outputs.
    // For example, with width 2H and offset H the backward half reads columns [H, 2H). A null
    // `initial` gives a zero start.
    for (int64_t b = 0; b < s.batch; ++b) {
        for (int64_t j = 0; j < s.hidden; ++j) {
            state[b * s.hidden + j] = initial == nullptr ? 0.0f : initial[b * out.width + out.offset + j];
        }
    }
}

// The inverse of loadState: copies compact [batch, H] rows into the target's columns starting at
// `offset`.
void storeState(const float* state, const SequenceShape& s, const DirectionOutput& out, float* target) {
    for (int64_t b = 0; b < s.batch; ++b) {
        std::copy_n(state + b * s.hidden, s.hidden, target + b * out.width + out.offset);
    }
}

void storeStep(const float* hidden, const SequenceShape& s, const DirectionOutput& out, int64_t step, int64_t time) {
    // Without output_sequence only the last processed step is kept, in row 0; for a reverse walk
    // that is input time 0.
    if (!out.isSequence) {
        if (step == s.steps - 1) storeState(hidden, s, out, out.sequence);
        return;
    }
    // Rows follow processing order, except for the bidirectional backward half, which writes at
    // row `time` so both halves of row t describe input t. For example, with 5 steps the backward
    // walk's step 0 (time 4) lands in row 4.
    const int64_t row = out.isAlignedToInput ? time : step;
    storeState(hidden, s, out, out.sequence + row * s.batch * out.width);
}

// x · weight_ihᵀ + bias, one sgemm per block of steps: a block holds as many steps as fit in
// a few MB, so the buffer stays bounded however long the sequence. Steps must be asked for in
// processing order (either direction).
class InputProjection {
public:
    InputProjection(const float* x, const SequenceShape& s, int64_t gates, const Tensor& weights, const float* bias)
        : x_(x), shape_(s), width_(gates * s.hidden), weights_(weights), bias_(bias) {
        // Kept at least 1 so that a zero batch cannot divide by zero below.
        const int64_t stepFloats = std::max<int64_t>(1, s.batch * width_);
        // blockFloats (2^20 floats, 4 MB) is divided by one step's floats and clamped to [1,
        // steps]. For example, batch 8 with lstm H 128 gives 4096 floats per step and 256 steps
        // per block, or fewer if the sequence is shorter.
        stepsPerBlock_ = std::clamp<int64_t>(blockFloats / stepFloats, 1, std::max<int64_t>(s.steps, 1));
        // The buffer stays valid while no other request grows slot 0 on this thread; the callers'
        // own state uses slots 1 to 3.
        buffer_ = scratch(0, static_cast<size_t>(stepsPerBlock_ * stepFloats)).data();
    }

    // [batch, gates * H] of step `time`.
    float* step(int64_t time) {
        // The window [first_, last_) starts as the empty [0, 0), so the first request for any time
        // counts as forward and loads from that time onward.
        if (time < first_ || time >= last_) {
            const bool isForward = time >= last_;
            // A forward miss loads [time, time + block), capped at steps. A backward miss loads
            // the block ending at `time` inclusive: with 256 steps per block, a miss at 743 loads
            // [488, 744).
            first_ = isForward ? time : std::max<int64_t>(0, time + 1 - stepsPerBlock_);
            last_ = isForward ? std::min(shape_.steps, time + stepsPerBlock_) : time + 1;
            project();
        }
        // The returned floats are the step's gate pre-activations. Callers accumulate the
        // recurrent product into them in place, and a reload of the block would recompute them
        // from x.
        return buffer_ + (time - first_) * shape_.batch * width_;
    }

private:
    static constexpr int64_t blockFloats = int64_t{1} << 20;

    void project() {
        // x is time-major, so steps first_ to last_ - 1 are (last_ - first_) * batch contiguous
        // rows of `inputs` floats.
        const int64_t rows = (last_ - first_) * shape_.batch;
        // Each output row starts as the bias, or as zeros, so the gemm below, with beta 1, adds x
        // · weight_ihᵀ on top of it.
        for (int64_t r = 0; r < rows; ++r) {
            if (bias_ == nullptr) {
                std::fill_n(buffer_ + r * width_, width_, 0.0f);
            } else {
                std::copy_n(bias_, width_, buffer_ + r * width_);
            }
        }
        // A rows × width result with inner size `inputs`, reading x from row first_ * batch
        // onward.
        kernels::gemm(rows, width_, shape_.inputs, 1.0f,
                      MatrixOperand{x_ + first_ * shape_.batch * shape_.inputs, shape_.inputs, false},
                      kernels::weightOperand(weights_, shape_.inputs, rows), 1.0f, buffer_, width_);
    }

    const float* x_;
    SequenceShape shape_;
    int64_t width_;
    const Tensor& weights_;
    const float* bias_;
    int64_t stepsPerBlock_ = 1;
    float* buffer_ = nullptr;
    int64_t first_ = 0;
    int64_t last_ = 0;
};

// --- lstm -------------------------------------------------------------------------------------

struct LstmDirection {
    const Tensor* inputWeights = nullptr;
    const Tensor* recurrentWeights = nullptr;
    // bias [4H] and peephole [3H] are raw floats, nullptr when absent.
    const float* bias = nullptr;
    // Blocks i, f and o of H each, multiplied by the cell state; z has no peephole.
    const float* peephole = nullptr;
};

struct LstmSettings {
    Activation recurrent = Activation::sigmoid;
    Activation cell = Activation::tanh;
    Activation output = Activation::tanh;
    // When set, the cell state is clamped to [-clip, clip] after every update.
    std::optional<float> clip;
};

// One lstm step for every batch row; `gates` holds the pre-activations [batch, 4H] in i, f, o, z.
void lstmCell(float* gates, const SequenceShape& s, const LstmDirection& w, const LstmSettings& settings,
              float* hidden, float* cell, float* squashed) {
    // Works one batch row at a time; `squashed` is a single H row reused for each.
    const int64_t h = s.hidden;
    for (int64_t b = 0; b < s.batch; ++b) {
        float* g = gates + b * 4 * h;
        float* c = cell + b * h;
        float *in = g, *forget = g + h, *out = g + 2 * h, *candidate = g + 3 * h;
        // The i and f peepholes read the previous cell state, before it is updated.
        if (w.peephole != nullptr) {
            for (int64_t j = 0; j < h; ++j) {
                in[j] += w.peephole[j] * c[j];
                forget[j] += w.peephole[h + j] * c[j];
            }
        }
        // i and f are adjacent blocks, so one call over 2H activates both.
        activate(settings.recurrent, in, 2 * h);
        activate(settings.cell, candidate, h);
        // c = f * c + i * z, in place, overwriting this row's previous cell state.
        for (int64_t j = 0; j < h; ++j) c[j] = forget[j] * c[j] + in[j] * candidate[j];
        if (settings.clip) {
            for (int64_t j = 0; j < h; ++j) c[j] = std::clamp(c[j], -*settings.clip, *settings.clip);
        }
        // The o peephole reads the new, clipped cell state, so it must come after the update.
        if (w.peephole != nullptr) {
            for (int64_t j = 0; j < h; ++j) out[j] += w.peephole[2 * h + j] * c[j];
        }
        activate(settings.recurrent, out, h);
        std::copy_n(c, h, squashed);
        activate(settings.output, squashed, h);
        // h = o * act(c). hidden is written only here, after the caller computed the gates from
        // the old h.
        for (int64_t j = 0; j < h; ++j) hidden[b * h + j] = out[j] * squashed[j];
    }
}

// Runs one direction over all steps, carrying hidden and cell in scratch slots 1 and 2, then
// writes both final states.
void runLstm(const float* x, const SequenceShape& s, const LstmDirection& w, const LstmSettings& settings,
             const float* initialHidden, const float* initialCell, const DirectionOutput& out) {
    const int64_t h = s.hidden;
    InputProjection projection(x, s, 4, *w.inputWeights, w.bias);
    float* hidden = scratch(1, static_cast<size_t>(s.batch * h)).data();
    float* cell = scratch(2, static_cast<size_t>(s.batch * h)).data();
    float* squashed = scratch(3, static_cast<size_t>(h)).data();
    // initial_h and initial_c are laid out like the outputs, [batch, D * H], so each direction
    // takes its own columns.
    loadState(initialHidden, s, out, hidden);
    loadState(initialCell, s, out, cell);
    for (int64_t step = 0; step < s.steps; ++step) {
        const int64_t time = out.isReverse ? s.steps - 1 - step : step;
        float* gates = projection.step(time);
        // Adds h · weight_hhᵀ onto the projected gates (beta 1) before lstmCell replaces hidden,
        // so the product sees the previous step's state.
        kernels::gemm(s.batch, 4 * h, h, 1.0f, MatrixOperand{hidden, h, false},
                      kernels::weightOperand(*w.recurrentWeights, h, s.batch), 1.0f, gates, 4 * h);
        lstmCell(gates, s, w, settings, hidden, cell, squashed);
        storeStep(hidden, s, out, step, time);
    }
    // The final state is the one after the last processed step, which for a reverse walk is input
    // time 0.
    storeState(hidden, s, out, out.finalHidden);
    storeState(cell, s, out, out.finalCell);
}

// The suffix "" reads the forward names and "_back" the backward ones, e.g. weight_hh_back.
LstmDirection readLstmDirection(const OpContext& ctx, const SequenceShape& s, const char* suffix) {
    const std::string ih = std::string("weight_ih") + suffix, hh = std::string("weight_hh") + suffix;
    const std::string bias = std::string("bias") + suffix, peephole = std::string("peephole") + suffix;
    // Both directions are checked against the same H and input size, taken from the forward
    // weight_ih.
    return LstmDirection{.inputWeights = &requireWeights(ctx, ih.c_str(), {4 * s.hidden, s.inputs}),
                         .recurrentWeights = &requireWeights(ctx, hh.c_str(), {4 * s.hidden, s.hidden}),
                         .bias = optionalVector(ctx, bias.c_str(), 4 * s.hidden),
                         .peephole = optionalVector(ctx, peephole.c_str(), 3 * s.hidden)};
}

// Outputs: the sequence [seq, batch, D * H] (or the last step [1, batch, D * H]), then the final
// h and c [batch, D * H]. Reverse writes in processing order; the backward half of a
// bidirectional layer writes at the input's own time index.
void lstm(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const SequenceShape s = readSequenceShape(ctx, x, kernels::floatInput(ctx, "weight_ih"), 4);
    const std::string direction = ctx.stringParam("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
        ctx.fail("direction \"" + direction + "\" is not one of forward, reverse, bidirectional");
    }
    // D = 2 for bidirectional; output rows hold D * H columns with the forward half first.
    const int64_t directions = direction == "bidirectional" ? 2 : 1;
    const int64_t width = directions * s.hidden;
    const LstmSettings settings{.recurrent = readActivation(ctx, "recurrent_activation", "sigmoid"),
                                .cell = readActivation(ctx, "cell_activation", "tanh"),
                                .output = readActivation(ctx, "activation", "tanh"),
                                .clip = ctx.has("clip") ? std::optional<float>(ctx.floatParam("clip")) : std::nullopt};
    const float* initialHidden = optionalVector(ctx, "initial_h", s.batch * width);
    const float* initialCell = optionalVector(ctx, "initial_c", s.batch * width);
    const bool isSequence = ctx.boolParam("output_sequence", false);
    // Zero steps are rejected only after every parameter and input above has been validated.
    if (s.steps == 0) ctx.fail("x has no time steps (shape " + kernels::shapeText(x.shape()) + ")");

    // Zero-filled; each direction overwrites its own columns of every row it stores.
    Tensor sequence = Tensor::zeros(Storage::Float32, {isSequence ? s.steps : 1, s.batch, width});
    Tensor finalHidden = Tensor::zeros(Storage::Float32, {s.batch, width});
    Tensor finalCell = Tensor::zeros(Storage::Float32, {s.batch, width});
    DirectionOutput out{.sequence = sequence.f32(), .finalHidden = finalHidden.f32(), .finalCell = finalCell.f32(),
                        .width = width, .isReverse = direction == "reverse", .isSequence = isSequence};
    // The forward direction, or reverse alone, fills columns [0, H).
    runLstm(x.f32(), s, readLstmDirection(ctx, s, ""), settings, initialHidden, initialCell, out);
    // The backward half reuses `out`, moving to columns [H, 2H), walking in reverse and writing
    // rows at input time. It reads the same initial_h and initial_c tensors at that offset.
    if (directions == 2) {
        out.offset = s.hidden;
        out.isReverse = true;
        out.isAlignedToInput = true;
        runLstm(x.f32(), s, readLstmDirection(ctx, s, "_back"), settings, initialHidden, initialCell, out);
    }
    // Only as many outputs as the node declares are set, and the rest are discarded.
    const size_t outputs = ctx.outputCount();
    if (outputs > 0) ctx.setOutput(0, std::move(sequence));
    if (outputs > 1) ctx.setOutput(1, std::move(finalHidden));
    if (outputs > 2) ctx.setOutput(2, std::move(finalCell));
}

// --- gru and rnn ------------------------------------------------------------------------------

struct SingleDirection {
    bool isReverse = false;
    bool isSequence = false;
};

SingleDirection readSingleDirection(const OpContext& ctx) {
    const std::string direction = ctx.stringParam("direction", "forward");
    // gru and rnn run a single direction, so bidirectional is rejected.
    if (direction != "forward" && direction != "reverse") {
        ctx.fail("direction \"" + direction + "\" is not one of forward, reverse");
    }
    return {direction == "reverse", ctx.boolParam("output_sequence", false)};
}

// Runs a single-direction gru or rnn in the direction's time order: `cell(time, hidden)` advances
// the [batch, hidden] state by input step `time`. Sets the sequence (or last step) and final state.
template <typename Cell>
void runSingleDirection(OpContext& ctx, const SequenceShape& s, const SingleDirection& direction,
                        const float* initialHidden, Cell&& cell) {
    // Output rows are H wide, since the single direction sits at offset 0.
    const int64_t h = s.hidden;
    Tensor sequence = Tensor::zeros(Storage::Float32, {direction.isSequence ? s.steps : 1, s.batch, h});
    Tensor finalHidden = Tensor::zeros(Storage::Float32, {s.batch, h});
    const DirectionOutput out{.sequence = sequence.f32(), .finalHidden = finalHidden.f32(), .width = h,
                              .isReverse = direction.isReverse, .isSequence = direction.isSequence};
    // hidden lives in scratch slot 1, so `cell` must not use that slot. gru keeps the projection
    // in slot 0 and its product and r * h in slots 2 and 3.
    float* hidden = scratch(1, static_cast<size_t>(s.batch * h)).data();
    loadState(initialHidden, s, out, hidden);
    for (int64_t step = 0; step < s.steps; ++step) {
        const int64_t time = direction.isReverse ? s.steps - 1 - step : step;
        // `cell` updates hidden in place from its previous value.
        cell(time, hidden);
        storeStep(hidden, s, out, step, time);
    }
    storeState(hidden, s, out, out.finalHidden);
    if (ctx.outputCount() > 0) ctx.setOutput(0, std::move(sequence));
    if (ctx.outputCount() > 1) ctx.setOutput(1, std::move(finalHidden));
}

// Gate blocks r, o, z. Without reset_after the reset gate scales h before its product
// (o = act(W_o x + R_o (r * h) + b_o)); with reset_after (PyTorch's form) it scales the
// product (o = act(W_o x + b_o_in + r * (R_o h + b_o))). h = (1 - z) * o + z * h.
struct GruLayer {
    // Raw [3H, H] floats, read as three H×H blocks r, o and z.
    const float* recurrentWeights = nullptr;
    const float* bias = nullptr;  // its o block is needed per step when the reset comes after
    bool isResetAfter = false;
    Activation recurrent = Activation::sigmoid;
    Activation activation = Activation::tanh;
};

// Sets r and z in `product` ([batch, 3H], blocks r, o, z) from the recurrent products and the
// step's input projections, and fills `resetHidden` = r * h when the reset comes first.
void gruGates(const float* gates, const SequenceShape& s, const GruLayer& layer, const float* hidden, float* product,
              float* resetHidden) {
    const int64_t h = s.hidden;
    const MatrixOperand state{hidden, h, false};
    // Index 0, 1 or 2 selects the H×H slice of r, o or z, starting index * H * H floats in.
    auto block = [&](int64_t index) { return MatrixOperand{layer.recurrentWeights + index * h * h, h, true}; };
    if (layer.isResetAfter) {
        // With the reset after, one gemm fills all three blocks of `product`, because R_o h is
        // needed whole. Beta 0 overwrites the buffer.
        kernels::gemm(s.batch, 3 * h, h, 1.0f, state, block(0), 0.0f, product, 3 * h);
    } else {
        // Otherwise only r and z are computed now, with a row stride of 3H so they land in their
        // own blocks; o has to wait for r.
        kernels::gemm(s.batch, h, h, 1.0f, state, block(0), 0.0f, product, 3 * h);
        kernels::gemm(s.batch, h, h, 1.0f, state, block(2), 0.0f, product + 2 * h, 3 * h);
    }
    for (int64_t b = 0; b < s.batch; ++b) {
        const float* g = gates + b * 3 * h;
        float* rec = product + b * 3 * h;
        for (int64_t j = 0; j < h; ++j) {
            // Adds the step's input projection, which carries the input-side bias, to r and z
            // only; o's projection is added in gruStep.
            rec[j] += g[j];
            rec[2 * h + j] += g[2 * h + j];
        }
        activate(layer.recurrent, rec, h);
        activate(layer.recurrent, rec + 2 * h, h);
        if (!layer.isResetAfter) {
            // r * h, using the previous hidden state.
            for (int64_t j = 0; j < h; ++j) resetHidden[b * h + j] = rec[j] * hidden[b * h + j];
        }
    }
    if (!layer.isResetAfter) {
        // R_o (r * h) goes into the o block, now that r is known.
        kernels::gemm(s.batch, h, h, 1.0f, MatrixOperand{resetHidden, h, false}, block(1), 0.0f, product + h, 3 * h);
    }
}

void gruStep(const float* gates, const SequenceShape& s, const GruLayer& layer, float* hidden, float* product,
             float* resetHidden) {
    const int64_t h = s.hidden;
    // gruGates must run first, because it reads the old hidden that the loop below overwrites.
    gruGates(gates, s, layer, hidden, product, resetHidden);
    for (int64_t b = 0; b < s.batch; ++b) {
        const float* g = gates + b * 3 * h;
        const float* rec = product + b * 3 * h;
        // The o block of `product`, holding R_o h or R_o (r * h), becomes the candidate in place.
        float* candidate = product + b * 3 * h + h;
        for (int64_t j = 0; j < h; ++j) {
            // Only the reset-after branch uses this value; otherwise the o bias is already in the
            // projection.
            const float recurrentBias = layer.bias != nullptr ? layer.bias[h + j] : 0.0f;
            // rec[j] is the activated r here. For example, a projection of 0.5, r of 0.5, R_o h of
            // 1 and bias 0.2 give a candidate of 0.5 + 0.5 * 1.2 = 1.1 before activation.
            candidate[j] = layer.isResetAfter ? g[h + j] + rec[j] * (candidate[j] + recurrentBias)
                                              : g[h + j] + candidate[j];
        }
        activate(layer.activation, candidate, h);
        for (int64_t j = 0; j < h; ++j) {
            // z from the last block: z = 1 keeps the old state, and z = 0 takes the candidate.
            const float update = rec[2 * h + j];
            hidden[b * h + j] = (1.0f - update) * candidate[j] + update * hidden[b * h + j];
        }
    }
}

// Input-side bias of every block: input_bias plus bias, except that with reset_after the o
// block's bias belongs to the recurrent product.
std::vector<float> gruProjectionBias(const GruLayer& layer, const float* inputBias, int64_t h) {
    std::vector<float> result(static_cast<size_t>(3 * h), 0.0f);
    for (int64_t j = 0; j < 3 * h; ++j) {
        // With reset_after, the o block [H, 2H) takes only input_bias; for example, H = 2 leaves
        // indices 2 and 3 without `bias`.
        const bool isRecurrentOnly = layer.isResetAfter && j >= h && j < 2 * h;
        result[j] = (inputBias != nullptr ? inputBias[j] : 0.0f) +
                    (layer.bias != nullptr && !isRecurrentOnly ? layer.bias[j] : 0.0f);
    }
    return result;
}

void gru(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const SequenceShape s = readSequenceShape(ctx, x, kernels::floatInput(ctx, "weight_ih"), 3);
    const int64_t h = s.hidden;
    // The same tensor readSequenceShape used, now checked against its full shape.
    const Tensor& inputWeights = requireWeights(ctx, "weight_ih", {3 * h, s.inputs});
    const GruLayer layer{.recurrentWeights = requireWeights(ctx, "weight_hh", {3 * h, h}).f32(),
                         .bias = optionalVector(ctx, "bias", 3 * h),
                         .isResetAfter = ctx.boolParam("reset_after", false),
                         .recurrent = readActivation(ctx, "recurrent_activation", "sigmoid"),
                         .activation = readActivation(ctx, "activation", "tanh")};
    // Folded once into the bias InputProjection adds to every projected row.
    const std::vector<float> projectionBias = gruProjectionBias(layer, optionalVector(ctx, "input_bias", 3 * h), h);
    const SingleDirection direction = readSingleDirection(ctx);
    const float* initialHidden = optionalVector(ctx, "initial_h", s.batch * h);
    if (s.steps == 0) ctx.fail("x has no time steps (shape " + kernels::shapeText(x.shape()) + ")");

    // projectionBias must outlive `projection`; both last until gru returns.
    InputProjection projection(x.f32(), s, 3, inputWeights, projectionBias.data());
    // product is [batch, 3H]; resetHidden is written only when the reset comes first.
    float* product = scratch(2, static_cast<size_t>(s.batch * 3 * h)).data();
    float* resetHidden = scratch(3, static_cast<size_t>(s.batch * h)).data();
    runSingleDirection(ctx, s, direction, initialHidden, [&](int64_t time, float* hidden) {
        // The projected step is read in gruGates for r and z, then in gruStep for o.
        gruStep(projection.step(time), s, layer, hidden, product, resetHidden);
    });
}

// h = act(W x + R h + b).
void rnn(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const SequenceShape s = readSequenceShape(ctx, x, kernels::floatInput(ctx, "weight_ih"), 1);
    const int64_t h = s.hidden;
    const float* recurrentWeights = requireWeights(ctx, "weight_hh", {h, h}).f32();
    // One bias of H goes in once through the projection; rnn has no separate recurrent bias.
    const float* bias = optionalVector(ctx, "bias", h);
    const Activation activation = readActivation(ctx, "activation", "tanh");
    const SingleDirection direction = readSingleDirection(ctx);
    const float* initialHidden = optionalVector(ctx, "initial_h", s.batch * h);
    if (s.steps == 0) ctx.fail("x has no time steps (shape " + kernels::shapeText(x.shape()) + ")");

    // weight_ih is taken straight from ctx.input here; readSequenceShape already checked its shape
    // with one gate block.
    InputProjection projection(x.f32(), s, 1, ctx.input("weight_ih"), bias);
    runSingleDirection(ctx, s, direction, initialHidden, [&](int64_t time, float* hidden) {
        float* preActivation = projection.step(time);
        // Accumulates h · weight_hhᵀ onto the projected row (beta 1).
        kernels::gemm(s.batch, h, h, 1.0f, MatrixOperand{hidden, h, false}, MatrixOperand{recurrentWeights, h, true},
                      1.0f, preActivation, h);
        activate(activation, preActivation, s.batch * h);
        // The result is copied out only after the gemm, because the gemm reads hidden while it
        // writes preActivation.
        std::copy_n(preActivation, s.batch * h, hidden);
    });
}

}  // namespace

// Binds the op names lstm, gru and rnn to their kernels.
void registerRecurrentKernels(KernelTable& table) {
    registerKernel(table, "lstm", lstm);
    registerKernel(table, "gru", gru);
    registerKernel(table, "rnn", rnn);
}

}  // namespace sonalith::ml
