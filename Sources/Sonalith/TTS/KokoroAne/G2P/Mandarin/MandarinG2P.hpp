#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

class MandarinG2pwModel;
class MandarinJiebaHmm;
class MandarinPinyinDict;

// The text front end of the Kokoro Mandarin voices: Chinese text in, one phoneme string out
// (bopomofo initials, the vocabulary's final symbols, ASCII tone digits and punctuation).
//
// Numbers become hanzi, full-width punctuation ASCII; the text is cut into custom-lexicon
// words, dictionary phrases, segmenter words (or single characters), punctuation and literals
// (ASCII runs, characters without a reading); the polyphone model, when present, picks the
// reading of polyphonic single characters, which then stands in for the dictionary's; runs of
// syllables between two pass-through pieces get erhua merging and tone sandhi and are spelled
// in phonemes. A 一 read as a digit of a number (二零一一, 十一) keeps its first tone.
//
// A value: copies share the immutable dictionary, segmenter and model and have their own custom
// lexicon, so a copy may be used from any thread. Errors are
// KokoroAneError::inputProcessingFailed; a failing polyphone model is logged (category
// "MandarinG2P") and the dictionary readings are kept.
class MandarinG2P {
public:
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);
    ~MandarinG2P();
    MandarinG2P(const MandarinG2P&);
    MandarinG2P& operator=(const MandarinG2P&);

    std::string phonemize(std::string_view text) const;

    // True when the text holds a CJK ideograph (the unified blocks, their extensions and
    // compatibility ideographs) or 〇.
    static bool looksLikeHanzi(std::string_view text);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    const MandarinPinyinDict& dict() const { return *dict_; }
    bool hasJiebaHmm() const { return jiebaHmm_ != nullptr; }
    bool hasG2pw() const { return g2pw_ != nullptr; }
    // The polyphone model, or nullptr.
    const std::shared_ptr<const MandarinG2pwModel>& g2pw() const { return g2pw_; }

private:
    struct Segmentation;
    class Segmenter;

    std::string normalizeText(std::string_view text) const;

    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace sonalith
