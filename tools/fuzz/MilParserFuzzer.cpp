// libFuzzer target: the model program parser must turn any text into a program or a
// ModelError, never a crash, a hang or unbounded memory.
#include "Platform/ModelRuntime/Formats/MilParser.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Literal tensors are allocated as declared; keep the fuzzer's tensors small.
    sonalith::ml::MilParserLimits limits;
    limits.maxElementCount = int64_t{1} << 20;
    try {
        const sonalith::ml::MilProgram program = sonalith::ml::parseMilProgram(text, "model.mil", limits);
        for (const auto& function : program.functions) {
            for (const auto& operation : function.operations) (void)operation.debugName();
        }
    } catch (const sonalith::ml::ModelError&) {
    }
    return 0;
}
