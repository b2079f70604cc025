#pragma once

#include <cstdint>
#include <string_view>

// The fixed numbers and file names of the Kokoro synthesiser. Every limit other Kokoro code
// states (510 phonemes, voice-pack rows of 256 floats, 2000 frames, boundary id 0, 24 kHz) is one
// of these.
namespace sonalith::KokoroAneConstants {

inline constexpr int sampleRate = 24000;                 // Hz, all Kokoro audio
inline constexpr int32_t bosTokenId = 0;                 // before the phoneme ids
inline constexpr int32_t eosTokenId = 0;                 // after the phoneme ids
inline constexpr int maxInputTokens = 512;               // 510 phoneme ids and the two boundary ids
inline constexpr int maxPhonemeLength = 510;             // phoneme characters per chain run and per chunk
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;                // float32 values per voice-pack row
inline constexpr int maxAcousticFrames = 2000;           // sum of predicted durations per chain run
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";

// The Mandarin front end's assets in the registry repository and in the variant's folder.
inline constexpr std::string_view g2pRemoteRepo = "Quenwave/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";

}  // namespace sonalith::KokoroAneConstants
