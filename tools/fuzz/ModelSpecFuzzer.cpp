// libFuzzer target: the model protobuf reader (protobuf wire format) must turn any bytes
// into a program and description or a ModelError, and the printed program must parse again.
#include "Platform/ModelRuntime/Formats/MilParser.hpp"
#include "Platform/ModelRuntime/Formats/MilWriter.hpp"
#include "Platform/ModelRuntime/Formats/ModelSpecReader.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const sonalith::ml::ModelSpec spec = sonalith::ml::readModelSpec({data, size}, "model.mlmodel");
        sonalith::ml::MilParserLimits limits;
        limits.maxElementCount = int64_t{1} << 20;
        (void)sonalith::ml::parseMilProgram(sonalith::ml::printMilProgram(spec.program), "model.mil", limits);
    } catch (const sonalith::ml::ModelError&) {
    }
    return 0;
}
