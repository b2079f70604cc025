/*
 * Holds one voice's style table as a flat float vector and hands out per-length rows as spans into
 * it. load reads the raw file bytes, and the constructor enforces the exact element count, so
 * every pack in existence has whole rows.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith {

namespace {

constexpr size_t kRows = KokoroAneConstants::voicePackRows;
constexpr size_t kCols = KokoroAneConstants::voicePackCols;
// Each row splits into two equal halves: the timbre style first, then the prosody style.
constexpr size_t kStyleLength = kCols / 2;

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != kRows * kCols) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(kRows * kCols) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    std::error_code ignored;
    // exists with an error_code never throws; if the check itself fails, the file is reported as
    // missing.
    if (!std::filesystem::exists(file, ignored)) throw KokoroAneError::voicePackMissing(file);
    const std::string bytes = readFileText(file);
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    }
    // The file is little-endian, as is every machine this engine runs on.
    std::vector<float> values(bytes.size() / sizeof(float));
    // The bytes are copied rather than cast to floats. An empty file skips the copy and then fails
    // the constructor's count check.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack::Style KokoroAneVoicePack::slice(long phonemeCount) const {
    // For example, a phonemeCount of 0 or below and one of 1 both give row 0, 5 gives row 4, and
    // 600 gives the last row.
    const long row = std::clamp(phonemeCount - 1, 0L, static_cast<long>(kRows) - 1);
    const float* base = storage_.data() + static_cast<size_t>(row) * kCols;
    // styleS points at the second half of the row and styleTimbre at the first, both into
    // storage_, so they are valid only while this pack lives.
    return Style{.styleS = {base + kStyleLength, kStyleLength}, .styleTimbre = {base, kStyleLength}};
}

}  // namespace sonalith
