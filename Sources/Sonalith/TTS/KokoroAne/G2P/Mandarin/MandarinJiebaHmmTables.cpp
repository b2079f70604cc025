/*
 * Loads, holds and re-encodes the segmenter HMM's start, transition and emission log-scores. The
 * binary form is little-endian. Start is four float32 values, and trans is sixteen float32 values,
 * row by row (from-state, then to-state). Emit is a run of 20-byte records, each a u32 Unicode
 * scalar followed by four float32 scores. Characters are keyed through canonicalKey, `emission`
 * falls back to unknownCharLogProb for anything absent, and `encoded` writes the same layout back,
 * sorted by scalar.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith {

namespace {

// A 4-byte scalar plus four 4-byte scores.
constexpr size_t kEmitRecordBytes = 20;

// Byte i is shifted by 8*i, so bytes 01 02 00 00 give 0x0201 = 513; the callers' size checks keep
// offset + 4 within the data.
uint32_t readU32(std::string_view data, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
    return value;
}

// Scores are stored as float32 and widened to double; memcpy reinterprets the bits without
// breaking aliasing rules.
double readScore(std::string_view data, size_t offset) {
    const uint32_t bits = readU32(data, offset);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void appendU32(std::string& bytes, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Narrowing to float means `encoded` reproduces a score exactly only when the score was a float32
// value to begin with.
void appendScore(std::string& bytes, double score) {
    const float value = static_cast<float>(score);
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    appendU32(bytes, bits);
}

// Digits are built from the least significant end, so 0x110000 gives "110000", and the do-loop
// makes zero print as "0".
std::string lowerHex(uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value > 0);
    return text;
}

void requireSize(std::string_view data, size_t expected, const char* label) {
    if (data.size() != expected) {
        throw MandarinJiebaHmmTables::LoadError::wrongSize(label, static_cast<int64_t>(expected),
                                                           static_cast<int64_t>(data.size()));
    }
}

}  // namespace

std::optional<JiebaHmmState> JiebaHmmStates::fromRawValue(int rawValue) {
    // Only raw values 0 through 3 name a state.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string label, const std::string& message)
    : SonalithError(message), kind(kind), label(std::move(label)) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string label) {
    const std::string message = "Jieba HMM table " + label + " is truncated";
    return LoadError(Kind::truncated, std::move(label), message);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string label, int64_t expected,
                                                                               int64_t actual) {
    const std::string message = "Jieba HMM table " + label + " has size " + std::to_string(actual) + " bytes, expected " +
                                std::to_string(expected);
    LoadError error(Kind::wrongSize, std::move(label), message);
    error.expected = expected;
    error.actual = actual;
    return error;
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Start start, Trans trans, Emit emit)
    : start_(start), trans_(trans) {
    emit_.reserve(emit.size());
    // Keys go through canonicalKey, the same way `emission` canonicalizes its argument, so lookups
    // match; a duplicate key keeps the last scores.
    for (auto& [character, scores] : emit) emit_.insert_or_assign(canonicalKey(character), std::move(scores));
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // The sizes are fixed: 4 states × 4 bytes = 16 for start, and 4 × 4 × 4 = 64 for trans; any
    // other size throws wrongSize.
    requireSize(startData, 16, "start");
    for (size_t s = 0; s < 4; ++s) start_[s] = readScore(startData, 4 * s);
    requireSize(transData, 64, "trans");
    for (size_t from = 0; from < 4; ++from) {
        // The offset is 4*(4*from + to), so the transition from state 2 to state 1 reads bytes 36
        // through 39.
        for (size_t to = 0; to < 4; ++to) trans_[from][to] = readScore(transData, 4 * (4 * from + to));
    }
    // Only a size not divisible by 20 is reported; an empty emit file is accepted and leaves every
    // character at the unknown score.
    if (emitData.size() % kEmitRecordBytes != 0) {
        throw LoadError::truncated("emit (size not a multiple of " + std::to_string(kEmitRecordBytes) + ")");
    }
    emit_.reserve(emitData.size() / kEmitRecordBytes);
    for (size_t offset = 0; offset < emitData.size(); offset += kEmitRecordBytes) {
        const uint32_t scalar = readU32(emitData, offset);
        // Values above U+10FFFF or in the surrogate range are not Unicode scalars, and are
        // rejected under the truncated kind.
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + lowerHex(scalar));
        }
        std::vector<double> scores(4);
        // The four scores sit at offsets 4, 8, 12 and 16 of the record.
        for (size_t s = 0; s < 4; ++s) scores[s] = readScore(emitData, offset + 4 + 4 * s);
        std::string character;
        TextRules::appendScalar(character, scalar);
        emit_.insert_or_assign(canonicalKey(character), std::move(scores));
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = readFileText(directory / KokoroAneConstants::jiebaHmmStartFile);
    const std::string trans = readFileText(directory / KokoroAneConstants::jiebaHmmTransFile);
    const std::string emit = readFileText(directory / KokoroAneConstants::jiebaHmmEmitFile);
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::EncodedTables MandarinJiebaHmmTables::encoded() const {
    EncodedTables files;
    for (const double score : start_) appendScore(files.start, score);
    for (const auto& row : trans_) {
        for (const double score : row) appendScore(files.trans, score);
    }
    std::vector<std::pair<uint32_t, const std::vector<double>*>> records;
    records.reserve(emit_.size());
    for (const auto& [character, scores] : emit_) {
        // A key with no first scalar is written as scalar 0.
        records.emplace_back(static_cast<uint32_t>(firstScalar(character).value_or(0)), &scores);
    }
    // Sorting by scalar makes the output independent of emit_'s iteration order; the stable sort
    // keeps that order only among equal scalars.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [scalar, scores] : records) {
        appendU32(files.emit, scalar);
        for (const double score : *scores) appendScore(files.emit, score);
    }
    return files;
}

std::array<double, 4> MandarinJiebaHmmTables::emission(std::string_view character) const {
    std::array<double, 4> scores;
    // This is the default for unknown characters and for states the stored vector lacks.
    scores.fill(unknownCharLogProb);
    const auto found = emit_.find(canonicalKey(character));
    if (found == emit_.end()) return scores;
    // At most four scores are copied, so a shorter vector leaves the remaining states at
    // unknownCharLogProb.
    const size_t known = std::min<size_t>(4, found->second.size());
    std::copy_n(found->second.begin(), known, scores.begin());
    return scores;
}

}  // namespace sonalith
