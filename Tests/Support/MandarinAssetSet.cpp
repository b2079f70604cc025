/*
 * Builds the byte images of the Mandarin front end's asset files and writes a tiny, predictable
 * set of them for tests. The binary writers share little-endian helpers: code points and float
 * bits go out as four bytes each, text lists as a count byte followed by length-prefixed UTF-8
 * strings. The tiny tables are function-local statics or fresh values, and the two folder writers
 * only combine them through writeFile. The polyphone model is built with ModelBundleBuilder so
 * that its output depends on nothing but the token just before the target position.
 */
#include "Support/MandarinAssetSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <cstring>
#include <limits>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// Log-score of an impossible start, transition or emission: any path through it sums to negative
// infinity.
constexpr float kNever = -std::numeric_limits<float>::infinity();

void appendU32(std::string& bytes, uint32_t value) {
    // Least significant byte first, so 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendFloat(std::string& bytes, float value) {
    // Copies the float's bit pattern rather than converting its value: 1.0f gives 0x3F800000 and
    // so the bytes 00 00 80 3F.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    appendU32(bytes, bits);
}

void appendTexts(std::string& bytes, const std::vector<std::string>& texts) {
    // The count and each length are single bytes, and lengths count UTF-8 bytes, not characters
    // ("hǎo" has length 4), so each list and each string must stay under 256.
    bytes += static_cast<char>(texts.size());
    for (const std::string& text : texts) {
        bytes += static_cast<char>(text.size());
        bytes += text;
    }
}

// Labels in catalogue order: ㄏㄠˇ ㄏㄠˋ ㄏㄤˊ ㄒㄧㄥˊ.
constexpr int kLabels = 4;

// The weight row of each vocabulary token: 银 favours ㄏㄤˊ, 爱 favours ㄏㄠˋ, every other
// token ㄒㄧㄥˊ (leaving 好's two labels tied).
std::vector<float> weightTable(const std::vector<std::string>& vocab) {
    // Row-major, one one-hot row of kLabels scores per token in vocabulary order, so a token's id
    // is its row index: 13 tokens give 52 values.
    std::vector<float> table;
    for (const std::string& token : vocab) {
        std::array<float, kLabels> row{0, 0, 0, 1};
        if (token == "银") row = {0, 0, 1, 0};
        if (token == "爱") row = {0, 1, 0, 0};
        table.insert(table.end(), row.begin(), row.end());
    }
    return table;
}

}  // namespace

std::string pinyinSinglesBytes(const std::vector<SingleRecord>& records) {
    std::string bytes;
    // Each record is the code point as four bytes, then its readings list: 好 ends in 02, 04 "hǎo",
    // 04 "hào".
    for (const auto& [scalar, readings] : records) {
        appendU32(bytes, static_cast<uint32_t>(scalar));
        appendTexts(bytes, readings);
    }
    return bytes;
}

std::string pinyinPhrasesBytes(const std::vector<PhraseRecord>& records) {
    std::string bytes;
    for (const auto& [phrase, syllables] : records) {
        // The phrase's UTF-8 byte count comes first as a 16-bit little-endian number: "你好" is 6
        // bytes, written 06 00.
        bytes += static_cast<char>(phrase.size() & 0xFF);
        bytes += static_cast<char>((phrase.size() >> 8) & 0xFF);
        bytes += phrase;
        appendTexts(bytes, syllables);
    }
    return bytes;
}

JiebaHmmFiles jiebaHmmBytes(const std::array<float, 4>& start, const std::array<std::array<float, 4>, 4>& trans,
                            const std::vector<EmitRecord>& emit) {
    JiebaHmmFiles files;
    // Start holds 4 floats (16 bytes) and transitions 16 floats row by row (64 bytes); each
    // emission record is a 4-byte code point plus 4 floats, 20 bytes.
    for (const float score : start) appendFloat(files.start, score);
    for (const auto& row : trans) {
        for (const float score : row) appendFloat(files.trans, score);
    }
    for (const auto& [scalar, scores] : emit) {
        appendU32(files.emit, static_cast<uint32_t>(scalar));
        for (const float score : scores) appendFloat(files.emit, score);
    }
    return files;
}

std::string bertVocabText(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& token : tokens) text += token + "\n";
    return text;
}

const std::vector<SingleRecord>& mandarinTinySingles() {
    static const std::vector<SingleRecord> records{
        {U'你', {"nǐ"}},  {U'好', {"hǎo", "hào"}}, {U'世', {"shì"}}, {U'界', {"jiè"}},  {U'我', {"wǒ"}},
        {U'爱', {"ài"}},  {U'北', {"běi"}},        {U'京', {"jīng"}}, {U'行', {"xíng", "háng"}},
        {U'银', {"yín"}}, {U'走', {"zǒu"}},        {U'一', {"yī"}},   {U'不', {"bù"}},   {U'对', {"duì"}},
        {U'花', {"huā"}}, {U'儿', {"ér"}},         {U'二', {"èr"}},   {U'零', {"líng"}}, {U'四', {"sì"}},
        {U'年', {"nián"}}, {U'很', {"hěn"}},       {U'大', {"dà"}},   {U'学', {"xué"}},  {U'生', {"shēng"}},
        {U'天', {"tiān"}}, {U'重', {"zhòng", "chóng"}}, {U'庆', {"qìng"}},
    };
    return records;
}

const std::vector<PhraseRecord>& mandarinTinyPhrases() {
    static const std::vector<PhraseRecord> records{
        {"你好", {"nǐ", "hǎo"}}, {"世界", {"shì", "jiè"}}, {"大学", {"dà", "xué"}}};
    return records;
}

JiebaHmmFiles mandarinTinyJiebaHmm() {
    // States run begin, middle, end, single, as in the rows below, so a word can only open as
    // begin (-0.5) or single (-1.0).
    const std::array<float, 4> start{-0.5f, kNever, kNever, -1.0f};
    // Begin and middle lead only to middle or end, and end and single only to begin or single, so
    // every longer word must close with an end state.
    const std::array<std::array<float, 4>, 4> trans{{
        {kNever, -1.0f, -0.5f, kNever},   // from begin
        {kNever, -1.0f, -0.5f, kNever},   // from middle
        {-0.7f, kNever, kNever, -0.7f},   // from end
        {-0.7f, kNever, kNever, -0.7f},   // from single
    }};
    // Columns follow the same state order: 北 strongly prefers begin and 京 end, joining them, while
    // 很 and 好 prefer single.
    const std::vector<EmitRecord> emit{
        {U'北', {-1.0f, -10.0f, -10.0f, -10.0f}},
        {U'京', {-10.0f, -10.0f, -1.0f, -10.0f}},
        {U'很', {-10.0f, -10.0f, -10.0f, -1.0f}},
        {U'好', {-10.0f, -10.0f, -10.0f, -1.0f}},
    };
    return jiebaHmmBytes(start, trans, emit);
}

std::string mandarinTinyPolyphonicChars() {
    // The first line starts with '#', and 好's entries are separated by a tab while 行's use a
    // single space, so a reader of this file meets both separators.
    return "# tiny catalogue\n好\tㄏㄠˇ\n好\tㄏㄠˋ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n";
}

const std::vector<std::string>& mandarinTinyBertVocab() {
    // Position is the id: [PAD] 0 to [SEP] 3, 银 4, 行 5, 爱 7, 好 8; weightTable's rows follow the
    // same order.
    static const std::vector<std::string> tokens{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "银", "行", "走",
                                                 "爱",    "好",    "你",    "我",    "北", "京"};
    return tokens;
}

void writeMandarinG2pwModel(const fs::path& bundle, const MandarinG2pwSetOptions& options) {
    const std::vector<std::string>& vocab = mandarinTinyBertVocab();
    const int64_t rows = static_cast<int64_t>(vocab.size());
    ModelBundleBuilder b;
    // The graph subtracts 1 from target_position, flattens the 512 ids, takes the id at that
    // index, then takes that id's row of label_rows as the [1, 4] output. With ids [CLS] 银 行 and
    // target_position 2, the index is 1, the token 4 (银), and row 4 is {0, 0, 1, 0}, so ㄏㄤˊ scores
    // highest.
    b.input("input_ids", "int32", {1, 512})
        .input("attention_mask", "int32", {1, 512})
        .input("token_type_ids", "int32", {1, 512})
        .input("target_position", "int32", {1})
        .constFloats("label_rows", "fp32", {rows, kLabels}, weightTable(vocab), ModelBundleBuilder::BlobStorage::weightFile)
        .op("sub", {{"x", "target_position"}, {"y", b.intScalar(1)}}, {{"before", "int32", {1}}})
        .op("reshape", {{"x", "input_ids"}, {"shape", b.ints({-1})}}, {{"ids_flat", "int32", {512}}})
        .op("gather", {{"x", "ids_flat"}, {"indices", "before"}, {"axis", b.intScalar(0)}}, {{"token", "int32", {1}}})
        .op("gather", {{"x", "label_rows"}, {"indices", "token"}, {"axis", b.intScalar(0)}},
            {{options.outputName, "fp32", {1, kLabels}}})
        .output(options.outputName);
    b.write(bundle);
}

void writeMandarinG2PFolder(const fs::path& g2pFolder, bool withJiebaHmm) {
    writeFile(g2pFolder / "pinyin_single.bin", pinyinSinglesBytes(mandarinTinySingles()));
    writeFile(g2pFolder / "pinyin_phrases.bin", pinyinPhrasesBytes(mandarinTinyPhrases()));
    // Without the tables only the two pinyin files are written.
    if (!withJiebaHmm) return;
    const JiebaHmmFiles tables = mandarinTinyJiebaHmm();
    writeFile(g2pFolder / "jieba_hmm_start.bin", tables.start);
    writeFile(g2pFolder / "jieba_hmm_trans.bin", tables.trans);
    writeFile(g2pFolder / "jieba_hmm_emit.bin", tables.emit);
}

void writeMandarinG2pwFolder(const fs::path& g2pwFolder, const MandarinG2pwSetOptions& options) {
    writeFile(g2pwFolder / "vocab.txt", bertVocabText(mandarinTinyBertVocab()));
    writeFile(g2pwFolder / "POLYPHONIC_CHARS.txt", mandarinTinyPolyphonicChars());
    writeMandarinG2pwModel(g2pwFolder / "g2pw.mlmodelc", options);
}

}  // namespace sonalith::testsupport
