#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

// Writers for the Mandarin front end's asset files, and a tiny asset set whose readings are
// known in advance (the Kokoro tiny set reuses it for "ANE-zh").

// "pinyin_single.bin": records of (code point, readings).
using SingleRecord = std::pair<char32_t, std::vector<std::string>>;
std::string pinyinSinglesBytes(const std::vector<SingleRecord>& records);
// "pinyin_phrases.bin": records of (phrase, syllables).
using PhraseRecord = std::pair<std::string, std::vector<std::string>>;
std::string pinyinPhrasesBytes(const std::vector<PhraseRecord>& records);

// The three segmenter table files (float32 little-endian), emission records in the given order.
struct JiebaHmmFiles {
    std::string start;
    std::string trans;
    std::string emit;
};
using EmitRecord = std::pair<char32_t, std::array<float, 4>>;
JiebaHmmFiles jiebaHmmBytes(const std::array<float, 4>& start, const std::array<std::array<float, 4>, 4>& trans,
                            const std::vector<EmitRecord>& emit);

// One token a line, each followed by a line feed.
std::string bertVocabText(const std::vector<std::string>& tokens);

// The tiny set. Singles: 你 好(hǎo, hào) 世 界 我 爱 北 京 行(xíng, háng) 银 走 一 不 对 花 儿
// 二 零 四 年 很 大 学 生 天 重(zhòng, chóng) 庆; phrases: 你好 世界 大学.
const std::vector<SingleRecord>& mandarinTinySingles();
const std::vector<PhraseRecord>& mandarinTinyPhrases();
// Tables under which 北京 is one word and 很, 好 and unknown characters stand alone.
JiebaHmmFiles mandarinTinyJiebaHmm();

// The tiny polyphone model: the catalogue holds 好 (ㄏㄠˇ, ㄏㄠˋ) and 行 (ㄒㄧㄥˊ, ㄏㄤˊ), so the
// labels are ㄏㄠˇ ㄏㄠˋ ㄏㄤˊ ㄒㄧㄥˊ. Its logits are the weight-table row of the token just
// before "target_position": 行 after 银 reads ㄏㄤˊ and elsewhere ㄒㄧㄥˊ; 好 after 爱 reads ㄏㄠˋ
// and elsewhere ㄏㄠˇ (a tie, which the catalogue's first label wins).
struct MandarinG2pwSetOptions {
    std::string outputName = "logits";  // another name makes every decidable call fail
};
std::string mandarinTinyPolyphonicChars();
const std::vector<std::string>& mandarinTinyBertVocab();
void writeMandarinG2pwModel(const std::filesystem::path& bundle, const MandarinG2pwSetOptions& options = {});

// "pinyin_single.bin" and "pinyin_phrases.bin", and with `withJiebaHmm` the three tables.
void writeMandarinG2PFolder(const std::filesystem::path& g2pFolder, bool withJiebaHmm = true);
// "vocab.txt", "POLYPHONIC_CHARS.txt" and "g2pw.mlmodelc".
void writeMandarinG2pwFolder(const std::filesystem::path& g2pwFolder, const MandarinG2pwSetOptions& options = {});

}  // namespace sonalith::testsupport
