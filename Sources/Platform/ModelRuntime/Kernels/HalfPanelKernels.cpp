#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace sonalith::ml::kernels {

namespace {

#define SONALITH_PANEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

// Every lane: the zero-masked forms of the shuffles and the conversion (GCC 12 warns about the
// undefined source of the unmasked ones).
constexpr __mmask16 allLanes = 0xFFFF;
constexpr int lanes = 16;
// A panel holds 32 output columns (two registers) for every k of a chunk, k-major.
constexpr int panelColumns = 2 * lanes;
// A tile of 8 rows by 32 columns keeps 16 sums; each k loads two widened weight registers and
// broadcasts one value from each of the 8 rows of a.
constexpr int tileRows = 8;
// The inner dimension is taken in chunks of at most this many, and the columns in groups of this
// many: a group's panels (256 KB) stay in L2 while the rows of a pass over them, and a tile's
// rows of a (16 KB) stay in L1 while it passes along the group's panels.
constexpr int64_t chunkDepth = 512;
constexpr int64_t groupColumns = 128;

// Turns 16 registers of 16 floats (rows) into their 16 columns.
SONALITH_PANEL_TARGET __attribute__((always_inline)) inline void transpose16(__m512 (&r)[lanes]) {
    __m512 t[lanes];
    for (int i = 0; i < lanes; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(allLanes, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(allLanes, r[i], r[i + 1]);
    }
    for (int i = 0; i < lanes; i += 4) {
        r[i] = _mm512_maskz_shuffle_ps(allLanes, t[i], t[i + 2], 0x44);
        r[i + 1] = _mm512_maskz_shuffle_ps(allLanes, t[i], t[i + 2], 0xEE);
        r[i + 2] = _mm512_maskz_shuffle_ps(allLanes, t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm512_maskz_shuffle_ps(allLanes, t[i + 1], t[i + 3], 0xEE);
    }
    // r[4g + q] now holds, in its 128-bit lane l, rows 4g..4g+3 of column 4l + q.
    for (int q = 0; q < 4; ++q) {
        const __m512 even0 = _mm512_maskz_shuffle_f32x4(allLanes, r[q], r[4 + q], 0x88);
        const __m512 odd0 = _mm512_maskz_shuffle_f32x4(allLanes, r[q], r[4 + q], 0xDD);
        const __m512 even1 = _mm512_maskz_shuffle_f32x4(allLanes, r[8 + q], r[12 + q], 0x88);
        const __m512 odd1 = _mm512_maskz_shuffle_f32x4(allLanes, r[8 + q], r[12 + q], 0xDD);
        t[q] = _mm512_maskz_shuffle_f32x4(allLanes, even0, even1, 0x88);
        t[4 + q] = _mm512_maskz_shuffle_f32x4(allLanes, odd0, odd1, 0x88);
        t[8 + q] = _mm512_maskz_shuffle_f32x4(allLanes, even0, even1, 0xDD);
        t[12 + q] = _mm512_maskz_shuffle_f32x4(allLanes, odd0, odd1, 0xDD);
    }
    for (int i = 0; i < lanes; ++i) r[i] = t[i];
}

// Widens `columns` (at most 16) weight rows of `depth` halves, `ldw` apart, into 16 of a panel's
// 32 columns; columns past `columns` are zero.
SONALITH_PANEL_TARGET void packHalfPanel(const uint16_t* w, int64_t ldw, int64_t columns, int64_t depth, float* panel) {
    for (int64_t p = 0; p < depth; p += lanes) {
        const int64_t steps = std::min<int64_t>(lanes, depth - p);
        const auto mask = static_cast<__mmask16>((1u << steps) - 1u);
        __m512 r[lanes];
        for (int q = 0; q < lanes; ++q) {
            r[q] = q < columns ? _mm512_maskz_cvtph_ps(allLanes, _mm256_maskz_loadu_epi16(mask, w + q * ldw + p))
                               : _mm512_setzero_ps();
        }
        transpose16(r);
        for (int64_t s = 0; s < steps; ++s) _mm512_storeu_ps(panel + (p + s) * panelColumns, r[s]);
    }
}

// A panel of up to 32 weight columns (`ldw` apart) over `depth` k from `w`.
SONALITH_PANEL_TARGET void packPanel(const uint16_t* w, int64_t ldw, int64_t columns, int64_t depth, float* panel) {
    packHalfPanel(w, ldw, std::min<int64_t>(columns, lanes), depth, panel);
    // A panel of 16 columns or fewer has no weights for its second half (zeros only).
    const int64_t second = std::max<int64_t>(columns - lanes, 0);
    packHalfPanel(second > 0 ? w + lanes * ldw : w, ldw, second, depth, panel + lanes);
}

// One tile's share of a product: `rows` rows of a from `a` against one panel over `depth` k, into
// the first `columns` (at most 32) columns of c from `c`.
struct TileJob {
    const float* a;
    int64_t lda;
    const float* panel;
    int64_t depth;
    float* c;
    int64_t ldc;
    int64_t columns;
    float alpha, beta;
    const float* bias;  // the first chunk's row of bias for these columns, or null
};

template <int rows>
SONALITH_PANEL_TARGET void multiplyTile(const TileJob& t) {
    __m512 sums[rows][2];
    for (int r = 0; r < rows; ++r) sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    for (int64_t p = 0; p < t.depth; ++p) {
        const __m512 left = _mm512_loadu_ps(t.panel + p * panelColumns);
        const __m512 right = _mm512_loadu_ps(t.panel + p * panelColumns + lanes);
        for (int r = 0; r < rows; ++r) {
            const __m512 value = _mm512_set1_ps(t.a[r * t.lda + p]);
            sums[r][0] = _mm512_fmadd_ps(value, left, sums[r][0]);
            sums[r][1] = _mm512_fmadd_ps(value, right, sums[r][1]);
        }
    }
    const __m512 alpha = _mm512_set1_ps(t.alpha);
    const __m512 beta = _mm512_set1_ps(t.beta);
    const __mmask16 masks[2] = {static_cast<__mmask16>((1u << std::min<int64_t>(t.columns, lanes)) - 1u),
                                static_cast<__mmask16>((1u << std::max<int64_t>(t.columns - lanes, 0)) - 1u)};
    for (int r = 0; r < rows; ++r) {
        for (int v = 0; v < 2; ++v) {
            float* out = t.c + r * t.ldc + v * lanes;
            __m512 result = _mm512_mul_ps(alpha, sums[r][v]);
            if (t.beta != 0.0f) result = _mm512_fmadd_ps(beta, _mm512_maskz_loadu_ps(masks[v], out), result);
            if (t.bias != nullptr) result = _mm512_add_ps(result, _mm512_maskz_loadu_ps(masks[v], t.bias + v * lanes));
            _mm512_mask_storeu_ps(out, masks[v], result);
        }
    }
}

using TileFunction = void (*)(const TileJob&);

// The tiles of 1 to `tileRows` rows, by their row count less one.
template <size_t... rows>
constexpr std::array<TileFunction, sizeof...(rows)> tileFunctions(std::index_sequence<rows...>) {
    return {&multiplyTile<static_cast<int>(rows) + 1>...};
}
constexpr auto tilesByRows = tileFunctions(std::make_index_sequence<tileRows>());

// Columns [column, column + width) of the block over k [depthFrom, depthFrom + depth).
struct Group {
    int64_t column, width, depthFrom, depth;
};

Group groupAt(const HalfWeightBlock& b, int64_t depthStep, int64_t column, int64_t depthFrom) {
    return Group{column, std::min(groupColumns, b.width - column), depthFrom, std::min(depthStep, b.k - depthFrom)};
}

// Widens `count` halves (a multiple of 16) in order.
SONALITH_PANEL_TARGET void widenHalves(const uint16_t* w, int64_t count, float* out) {
    for (int64_t i = 0; i < count; i += lanes) {
        _mm512_storeu_ps(out + i, _mm512_maskz_cvtph_ps(allLanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i))));
    }
}

// A packed panel's rows for the group's depth are already in the panel's order.
const uint16_t* packedPanelAt(const HalfWeightBlock& b, int64_t column, int64_t depthFrom) {
    return b.w + column * b.ldw + depthFrom * panelColumns;
}

SONALITH_PANEL_TARGET void packGroup(const HalfWeightBlock& b, const Group& g, float* panels) {
    for (int64_t j = 0; b.isPacked && j < g.width; j += panelColumns) {
        widenHalves(packedPanelAt(b, g.column + j, g.depthFrom), g.depth * panelColumns, panels + j * g.depth);
    }
    for (int64_t j = 0; !b.isPacked && j < g.width; j += panelColumns) {
        packPanel(b.w + (g.column + j) * b.ldw + g.depthFrom, b.ldw, std::min<int64_t>(panelColumns, g.width - j), g.depth,
                  panels + j * g.depth);
    }
}

// The weights come from memory, once per product: packing them as they arrive would wait on
// memory with nothing to overlap. So the next group's weights are fetched while the last
// `fetchingTiles` tiles of the current group run, a few rows after each tile (late enough that
// the tiles' own operands do not push them out of cache again).
class GroupPrefetch {
public:
    // The next group is `width` rows of its depth's halves (a packed weight: one row per panel).
    GroupPrefetch(const HalfWeightBlock& b, const Group& next, int64_t tiles)
        : first_(b.isPacked ? packedPanelAt(b, next.column, next.depthFrom) : b.w + next.column * b.ldw + next.depthFrom),
          ldw_(b.isPacked ? b.ldw * panelColumns : b.ldw),
          rows_(b.isPacked ? (next.width + panelColumns - 1) / panelColumns : next.width),
          bytes_(next.depth * static_cast<int64_t>(sizeof(uint16_t)) * (b.isPacked ? panelColumns : 1)),
          idleSteps_(std::max<int64_t>(0, tiles - fetchingTiles)),
          rowsPerStep_((rows_ + std::min(tiles, fetchingTiles) - 1) / std::min(tiles, fetchingTiles)) {}

    void afterTile() {
        if (idleSteps_ > 0) {
            --idleSteps_;
            return;
        }
        for (const int64_t end = std::min(rows_, done_ + rowsPerStep_); done_ < end; ++done_) {
            const char* row = reinterpret_cast<const char*>(first_ + done_ * ldw_);
            for (int64_t offset = 0; offset < bytes_; offset += cacheLineBytes) _mm_prefetch(row + offset, _MM_HINT_T0);
            _mm_prefetch(row + bytes_ - 1, _MM_HINT_T0);
        }
    }

private:
    static constexpr int64_t fetchingTiles = 8;
    static constexpr int64_t cacheLineBytes = 64;
    const uint16_t* first_;
    int64_t ldw_, rows_, bytes_, idleSteps_, rowsPerStep_;
    int64_t done_ = 0;
};

// Every row of the block against one group's packed panels. With `finish` (the last chunk) each
// tile's rows are finished while they are still in L1.
SONALITH_PANEL_TARGET void multiplyGroup(const HalfWeightBlock& b, const float* panels, const Group& g, float beta,
                                         const ProductEpilogue* finish, GroupPrefetch* prefetch) {
    TileJob t{.a = nullptr, .lda = b.lda, .panel = nullptr, .depth = g.depth, .c = nullptr, .ldc = b.ldc,
              .columns = 0, .alpha = b.alpha, .beta = beta, .bias = nullptr};
    const float* bias = g.depthFrom == 0 && b.bias != nullptr ? b.bias + g.column : nullptr;
    for (int64_t row = 0; row < b.m; row += tileRows) {
        const int rows = static_cast<int>(std::min<int64_t>(tileRows, b.m - row));
        t.a = b.a + row * b.lda + g.depthFrom;
        for (int64_t j = 0; j < g.width; j += panelColumns) {
            t.panel = panels + j * g.depth;
            t.c = b.c + row * b.ldc + g.column + j;
            t.columns = std::min<int64_t>(panelColumns, g.width - j);
            t.bias = bias != nullptr ? bias + j : nullptr;
            tilesByRows[static_cast<size_t>(rows - 1)](t);
            if (prefetch != nullptr) prefetch->afterTile();
        }
        if (finish != nullptr) finishProductBlock(*finish, row, g.column, rows, g.width, b.c, b.ldc);
    }
}

int64_t tilesPerGroup(const HalfWeightBlock& b, const Group& g) {
    return (b.m + tileRows - 1) / tileRows * ((g.width + panelColumns - 1) / panelColumns);
}

}  // namespace

// A chunk of each panel at a time is turned as a product would turn it, then narrowed back to
// the same halves (fp16 -> fp32 -> fp16 is exact).
SONALITH_PANEL_TARGET void packHalfWeightPanels(const uint16_t* w, int64_t n, int64_t k, uint16_t* packed) {
    std::vector<float> panel(static_cast<size_t>(panelColumns * chunkDepth));
    for (int64_t first = 0; first < n; first += panelColumns) {
        for (int64_t depthFrom = 0; depthFrom < k; depthFrom += chunkDepth) {
            const int64_t depth = std::min(chunkDepth, k - depthFrom);
            packPanel(w + first * k + depthFrom, k, panelColumns, depth, panel.data());
            uint16_t* out = packed + first * k + depthFrom * panelColumns;
            for (int64_t i = 0; i < depth * panelColumns; i += lanes) {
                const __m256i halves = _mm512_maskz_cvtps_ph(allLanes, _mm512_loadu_ps(panel.data() + i), _MM_FROUND_TO_NEAREST_INT);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), halves);
            }
        }
    }
}

// Chunks of k outside, so that c sums the chunks in order; groups of columns inside, each packed
// once per chunk and then passed over by every row.
void multiplyHalfWeightPanels(const HalfWeightBlock& b, const ProductEpilogue& epilogue) {
    thread_local std::vector<float> panels(static_cast<size_t>(groupColumns * chunkDepth));
    const int64_t chunks = (b.k + chunkDepth - 1) / chunkDepth;
    const int64_t depthStep = (b.k + chunks - 1) / chunks;
    Group group = groupAt(b, depthStep, 0, 0);
    packGroup(b, group, panels.data());
    for (;;) {
        const bool isLastColumn = group.column + groupColumns >= b.width;
        const int64_t nextDepthFrom = isLastColumn ? group.depthFrom + depthStep : group.depthFrom;
        const float beta = group.depthFrom == 0 ? b.beta : 1.0f;
        const ProductEpilogue* finish = group.depthFrom + group.depth >= b.k && !epilogue.isEmpty() ? &epilogue : nullptr;
        if (nextDepthFrom >= b.k) {
            multiplyGroup(b, panels.data(), group, beta, finish, nullptr);
            return;
        }
        const Group next = groupAt(b, depthStep, isLastColumn ? 0 : group.column + groupColumns, nextDepthFrom);
        GroupPrefetch prefetch(b, next, tilesPerGroup(b, group));
        multiplyGroup(b, panels.data(), group, beta, finish, &prefetch);
        group = next;
        packGroup(b, group, panels.data());
    }
}

}  // namespace sonalith::ml::kernels
