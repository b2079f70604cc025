#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sonalith::testsupport {

// Tiny grapheme-to-phoneme model pairs in the real format whose decoders echo the word.
//
// English pair ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"): graphemes
// "a" to "z" are ids 4 to 29 (0 pad, 1 bos, 2 eos, 3 unk); "id_to_phoneme" maps each id to its
// letter, except "c" -> "k" and "y" -> "j". The encoder's states are the input ids without the
// closing eos, followed by 65 copies of `trailingId`; the decoder predicts, at the position whose
// id is p, the state at index p − 1. So the tokens are the word's letters, and decoding ends
// right after them (or never, with another `trailingId`).
struct G2PSetOptions {
    int32_t trailingId = 2;  // eos; any other id makes the decoder never stop
};
void writeEnglishG2PSet(const std::filesystem::path& folder, const G2PSetOptions& options = {});

// Multilingual pair ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc",
// V = 262): the decoder echoes the input bytes after the language prefix (from its first
// space), then predicts `trailingId` (1, the end, unless told otherwise).
void writeMultilingualG2PSet(const std::filesystem::path& folder, int32_t trailingId = 1);

}  // namespace sonalith::testsupport
