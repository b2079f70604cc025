// LoadedProgram::packPanelWeights: fp16 weights packed once, at load, into the order the panel
// kernel reads them in. A product over many rows widens its fp16 weight a cache-sized piece at a
// time; from the stored layout ([n x k]) that means gathering 32 rows and turning them, which
// costs about a tenth of an encoder's time, while a packed weight is widened with plain
// sequential loads. The packed copy takes the stored one's place: it is made only for a weight
// no other op reads, and the stored pages are handed back to the system.
#include "Platform/ModelRuntime/FreshPages.hpp"
#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/LoadedProgram.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith::ml {

namespace {

// The process's read-only private mappings of files: pages of such a mapping that are dropped
// are read from the file again if anything touches them later. Read once per load, since a
// program packs many weights.
struct FileMappings {
    std::vector<std::pair<uintptr_t, uintptr_t>> readOnly;

    FileMappings() {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode;
            fields >> range >> permissions >> offset >> device >> inode;
            const size_t dash = range.find('-');
            if (dash == std::string::npos || permissions != "r--p" || inode == "0") continue;
            readOnly.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16));
        }
    }

    bool holds(uintptr_t begin, uintptr_t end) const {
        for (const auto& [from, to] : readOnly) {
            if (from <= begin && end <= to) return true;
        }
        return false;
    }
};

// Once packed, the stored halves of a mapped weight file are not read again: their whole pages
// are dropped from this process, so memory holds one copy of the weight.
void releaseStoredPages(const uint16_t* bits, int64_t count, const FileMappings& mappings) {
    const auto begin = reinterpret_cast<uintptr_t>(bits);
    const auto end = reinterpret_cast<uintptr_t>(bits + count);
    if (mappings.holds(begin, end)) dropFilePages(bits, static_cast<size_t>(end - begin));
}

int64_t leadingRows(const Shape& shape) {
    int64_t rows = 1;
    for (size_t i = 0; i + 1 < shape.size(); ++i) rows = shape[i] < 0 ? -1 : rows * shape[i];
    return rows;
}

}  // namespace

std::optional<TensorType> LoadedProgram::declaredType(int slot) const {
    for (size_t i = 0; i < inputSlots_.size(); ++i) {
        if (inputSlots_[i] == slot) return inputs_[i].type;
    }
    for (const Step& step : steps_) {
        for (size_t i = 0; i < step.outputSlots.size(); ++i) {
            if (step.outputSlots[i] == slot) return step.outputTypes[i];
        }
    }
    return std::nullopt;
}

// The weight of a linear op whose x is declared with at least `minHalfPanelRows` rows, so that it
// runs the panel kernel for every product (a flexible input may still bring fewer rows: the panel
// kernel is then slower, never wrong), when it is a stored fp16 [n x k] of whole panels.
const Tensor* LoadedProgram::packableWeight(const Step& step) const {
    if (step.kind != OpKind::kernel || step.opType != "linear" || !kernels::readsHalfWeightsInPlace()) return nullptr;
    const Tensor* weight = nullptr;
    const ValueRef* x = nullptr;
    for (const Argument& argument : step.arguments) {
        if (argument.values.size() != 1 || argument.isTuple) continue;
        if (argument.name == "weight") weight = argument.values[0].constant;
        if (argument.name == "x") x = &argument.values[0];
    }
    if (weight == nullptr || x == nullptr || weight->f16() == nullptr || weight->rank() != 2) return nullptr;
    const int64_t n = weight->shape()[0];
    if (n <= 0 || n % kernels::halfPanelColumns != 0 || weight->shape()[1] <= 0) return nullptr;
    const std::optional<TensorType> xType = x->constant ? TensorType{DType::Float32, x->constant->shape()} : declaredType(x->slot);
    const bool isTall = xType && !xType->shape.empty() && leadingRows(xType->shape) >= kernels::minHalfPanelRows;
    return isTall ? weight : nullptr;
}

void LoadedProgram::packPanelWeights() {
    std::unordered_map<const Tensor*, int> readers;
    for (const Step& step : steps_) {
        for (const Argument& argument : step.arguments) {
            for (const ValueRef& ref : argument.values) {
                if (ref.constant) ++readers[ref.constant];
            }
        }
    }
    for (const ValueRef& ref : outputRefs_) {
        if (ref.constant) ++readers[ref.constant];
    }
    std::optional<FileMappings> mappings;
    for (Step& step : steps_) {
        const Tensor* weight = packableWeight(step);
        if (weight == nullptr || readers[weight] != 1) continue;
        const auto constant = std::find_if(constants_.begin(), constants_.end(), [&](const Tensor& c) { return &c == weight; });
        if (constant == constants_.end()) continue;
        if (!mappings) mappings.emplace();
        const Shape shape = constant->shape();
        std::vector<uint16_t> packed(static_cast<size_t>(constant->count()));
        kernels::packHalfWeightPanels(constant->f16(), shape[0], shape[1], packed.data());
        releaseStoredPages(constant->f16(), constant->count(), *mappings);
        *constant = Tensor::halfStored(shape, std::move(packed));
        step.hasPackedWeight = true;
    }
}

}  // namespace sonalith::ml
