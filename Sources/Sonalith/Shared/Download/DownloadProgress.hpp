#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sonalith {

// Where a model download stands.
struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };

    Kind kind = Kind::listing;
    int completedFiles = 0;   // downloading: files finished before the one in progress
    int totalFiles = 0;       // downloading: files to fetch
    std::string modelName;    // compiling: the model being loaded ("" once all are done)

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
};

struct DownloadProgress {
    double fractionCompleted = 0.0;  // 0 to 1 over the whole operation
    DownloadPhase phase;

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Receives progress; may be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;
// Receives the bytes of one file written so far (a resumed part included) and the expected total (-1 unknown).
using ByteCallback = std::function<void(std::int64_t bytesWritten, std::int64_t expectedBytes)>;

struct DownloadConfig {
    double timeout = 1800.0;  // seconds without progress before a registry request fails

    static const DownloadConfig& defaultConfig();
};

// Turns the byte counts of one file into progress of the whole download phase.
struct ProgressReporter {
    ProgressHandler handler;
    double downloadPhaseWeight = 1.0;  // share of the whole operation the downloading phase covers

    // None without a handler. Otherwise a callback reporting
    // min((baseBytes + bytesWritten) / totalBytes, 1) x weight in phase downloading(fileIndex, totalFiles);
    // it reports nothing when totalBytes < 1 and the whole weight when totalFiles < 1.
    ByteCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex, int totalFiles) const;
};

// Wraps a handler so that what it receives only moves forward: a report whose fraction is
// below one already passed on, or whose phase comes before one already passed on (listing,
// then downloading, then compiling), is dropped. A retry that starts a file or a repository
// again therefore never makes the caller's progress go back. Thread-safe. None stays none.
ProgressHandler forwardOnly(ProgressHandler handler);

}  // namespace sonalith
