#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The diarizers' error, also thrown by the aligned-array helpers they share: `memoryAllocationFailed`
// when no aligned storage could be obtained, `invalidArrayBounds` when a view would reach past its source.
class DiarizerError : public SonalithError {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string detail);  // "Processing failed: " + detail
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    // Kind invalidAudioData: "Invalid audio data provided: " + detail + ".", for a sample that
    // is NaN or infinite
    static DiarizerError nonFiniteAudio(std::string detail);
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    Kind kind;
    std::string detail;  // empty except for `processingFailed` and `nonFiniteAudio`

private:
    DiarizerError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
