/*
 * Maps each of the three published chunk lengths to its model repository and download
 * subdirectory, and turns a raw millisecond count back into a case.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace sonalith {

// A linear search of the three cases; any other value, such as 1000, gives none.
std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int rawValue) {
    for (const NemotronChunkSize size : allCases()) {
        if (size.rawValue() == rawValue) return size;
    }
    return std::nullopt;
}

const std::array<NemotronChunkSize, 3>& NemotronChunkSize::allCases() {
    static const std::array<NemotronChunkSize, 3> cases{ms2240, ms1120, ms560};
    return cases;
}

Repo NemotronChunkSize::repo() const {
    switch (value_) {
    case ms2240: return Repo::nemotronStreaming2240;
    case ms1120: return Repo::nemotronStreaming1120;
    case ms560: return Repo::nemotronStreaming560;
    }
    return Repo::nemotronStreaming2240;
}

// For example, 2240 gives nemotron_coreml_2240ms.
std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

}  // namespace sonalith
