/*
 * Converts Mandarin text into the Kokoro Mandarin phoneme string in three passes over one shared
 * list of characters. phonemize first normalises numbers, whitespace and full-width punctuation.
 * Segmenter then cuts the characters into pass-through pieces, custom-lexicon syllables and
 * dictionary readings, noting every character that has several readings. When a polyphone model is
 * present, its picks replace those characters' first readings. Assembler then gathers the
 * syllables between pass-through pieces and applies erhua, tone sandhi and bopomofo spelling to
 * each stretch, keeping text order. Segment positions and targets index that same character list
 * throughout, so it is built once in phonemize.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinZhuyinSyllable.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace sonalith {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// One piece of the segmented text.
struct PinyinSegment {
    std::vector<Syllable> syllables;  // the dictionary's readings (or the polyphone model's pick), one per syllable
    std::string source;               // the characters they were read from
    int position = 0;                 // where `source` starts among the text's characters
};
struct SyllablesSegment {
    std::vector<Syllable> syllables;  // from a custom-lexicon word
};
struct PassThrough {
    enum class Kind { punctuation, literal };
    Kind kind;
    std::string text;
};
using Segment = std::variant<PinyinSegment, SyllablesSegment, PassThrough>;

// segmentIdx indexes Segmentation::segments and charPos indexes the text's characters; both are
// recorded together in appendWord.
struct PolyphoneTarget {
    int segmentIdx = 0;
    int charPos = 0;
};

// Each full-width mark maps to a symbol of MandarinBopomofoMap::allowedPunctuation, so the
// segmenter then passes it through as punctuation.
const std::unordered_map<std::string, std::string>& punctuationMap() {
    static const std::unordered_map<std::string, std::string> table{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"},
    };
    return table;
}

bool isWhitespaceCharacter(std::string_view character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && TextRules::isWhiteSpace(*scalar);
}

bool isAsciiCharacter(std::string_view character) {
    // Looks only at the first byte, so a cluster starting with an ASCII letter counts as ASCII
    // even if a combining mark follows.
    return !character.empty() && static_cast<unsigned char>(character.front()) < 0x80;
}

std::vector<Syllable> normalizedReadings(const std::vector<std::string>& readings) {
    std::vector<Syllable> syllables;
    syllables.reserve(readings.size());
    for (const std::string& reading : readings) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
    return syllables;
}

bool isHanziDigit(std::string_view character) {
    static const std::unordered_set<std::string_view> digits{"〇", "零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    return digits.contains(character);
}

bool isHanziNumeral(std::string_view character) {
    static const std::unordered_set<std::string_view> places{"十", "百", "千", "万", "亿", "兆"};
    return isHanziDigit(character) || places.contains(character);
}

// 一 changes its tone only where it counts something ("一天", "一百"); read out as a digit
// ("二零一一", "一九") or inside a number after another numeral ("十一", "一百零一") it stays yi1.
bool isDigitOne(const std::vector<std::string>& chars, size_t index) {
    if (index >= chars.size() || chars[index] != "一") return false;
    // For example, 一 in 十一 follows a numeral, and 一 in 一九 is followed by a digit, so both count as
    // digits. In 一天 neither holds, so that 一 is left to tone sandhi.
    const bool followsNumeral = index > 0 && isHanziNumeral(chars[index - 1]);
    return followsNumeral || (index + 1 < chars.size() && isHanziDigit(chars[index + 1]));
}

}  // namespace

// targets hold indexes into segments, so segments must not be reordered or removed after
// segmentation.
struct MandarinG2P::Segmentation {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
};

// The scan of `segment(chars:)`: pending literal and hanzi run, flushed as pieces are found.
class MandarinG2P::Segmenter {
public:
    // Keeps references to the converter and to chars, so it must not outlive either. run moves
    // result_ out, so each Segmenter is run once.
    Segmenter(const MandarinG2P& g2p, const std::vector<std::string>& chars) : g2p_(g2p), chars_(chars) {}

    Segmentation run() {
        // At least 2, so phraseAt still tries two-character phrases even when the dictionary
        // reports a smaller maximum.
        const int window = std::max(2, g2p_.dict_->maxPhraseCharCount());
        const int count = static_cast<int>(chars_.size());
        for (int i = 0; i < count;) {
            const std::string& character = chars_[static_cast<size_t>(i)];
            // The branches run in priority order: punctuation or ASCII first, then the custom
            // lexicon, then a dictionary phrase. Only otherwise does the character join the
            // pending hanzi run. A lexicon word therefore wins over a dictionary phrase starting
            // at the same character.
            const bool isPunctuation = MandarinBopomofoMap::allowedPunctuation().contains(character);
            if (isPunctuation || isAsciiCharacter(character)) {
                flushHanziRun();
                if (isPunctuation) {
                    flushLiteral();
                    result_.segments.push_back(PassThrough{PassThrough::Kind::punctuation, character});
                } else {
                    // Consecutive ASCII characters gather into one literal. The hanzi run was
                    // flushed just above, so segment order still follows the text.
                    literal_ += character;
                }
                ++i;
            } else if (const auto hit = g2p_.customLexicon_.longestMatch(chars_, i)) {
                flushHanziRun();
                flushLiteral();
                emitLexiconHit(hit->tokens);
                i += hit->length;
            } else if (const int length = phraseAt(i, window); length > 0) {
                i += length;
            } else {
                // Remembers where the run began, so segments built from it get their true
                // character positions.
                if (run_.empty()) runStart_ = i;
                run_.push_back(character);
                ++i;
            }
        }
        flushHanziRun();
        flushLiteral();
        return std::move(result_);
    }

private:
    // Appends the longest dictionary phrase of 2 to `window` characters at `i`; its length, or 0.
    int phraseAt(int i, int window) {
        const int remaining = static_cast<int>(chars_.size()) - i;
        if (remaining < 2) return 0;
        // Tries the longest candidate first and takes the first phrase the dictionary knows.
        // Pending pieces are flushed before the push so segments stay in text order.
        for (int length = std::min(window, remaining); length >= 2; --length) {
            std::string word;
            for (int k = i; k < i + length; ++k) word += chars_[static_cast<size_t>(k)];
            if (const std::vector<std::string>* readings = g2p_.dict_->phraseReadings(word)) {
                flushHanziRun();
                flushLiteral();
                result_.segments.push_back(PinyinSegment{normalizedReadings(*readings), word, i});
                return length;
            }
        }
        return 0;
    }

    void flushLiteral() {
        if (literal_.empty()) return;
        result_.segments.push_back(PassThrough{PassThrough::Kind::literal, std::move(literal_)});
        literal_.clear();
    }

    void flushHanziRun() {
        if (run_.empty()) return;
        // The literal goes first so segments keep text order. With a jieba HMM the run is joined
        // and resegmented into words; without one, each character is its own word.
        flushLiteral();
        std::vector<std::string> words;
        if (g2p_.jiebaHmm_) {
            std::string text;
            for (const std::string& character : run_) text += character;
            words = g2p_.jiebaHmm_->segment(text);
        } else {
            words = run_;
        }
        int position = runStart_;
        // position advances by each word's length in characters, so positions stay right only
        // while the words cover the run exactly.
        for (const std::string& word : words) position += appendWord(word, position);
        run_.clear();
    }

    // Appends one segmenter word starting at character `position`; returns its length.
    int appendWord(const std::string& word, int position) {
        const std::vector<std::string> characters = graphemeClusters(word);
        const int length = static_cast<int>(characters.size());
        // A known word of two or more characters becomes one segment. Anything else is handled one
        // character at a time below.
        if (length >= 2) {
            if (const std::vector<std::string>* readings = g2p_.dict_->phraseReadings(word)) {
                result_.segments.push_back(PinyinSegment{normalizedReadings(*readings), word, position});
                return length;
            }
        }
        for (int k = 0; k < length; ++k) {
            const std::string& character = characters[static_cast<size_t>(k)];
            const std::optional<char32_t> scalar = firstScalar(character);
            const std::vector<std::string>* readings = scalar ? g2p_.dict_->singleReadings(*scalar) : nullptr;
            // A character without readings passes through untouched as a literal.
            if (readings == nullptr || readings->empty()) {
                result_.segments.push_back(PassThrough{PassThrough::Kind::literal, character});
                continue;
            }
            if (readings->size() > 1) {
                // segments.size() before the push is the index the next segment takes. Only
                // characters with several readings become targets, and each starts with its first
                // reading.
                result_.targets.push_back({static_cast<int>(result_.segments.size()), position + k});
            }
            result_.segments.push_back(
                PinyinSegment{{MandarinPinyinNormalizer::normalize(readings->front())}, character, position + k});
        }
        return length;
    }

    // Consecutive syllable tokens form one SyllablesSegment, and consecutive phoneme tokens are
    // joined into one literal. A change of kind flushes the other, so [zi4, @ㄋㄧ3, lv4] yields
    // syllables, literal, syllables in that order.
    void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> syllables;
        std::string bopomofo;
        const auto flushSyls = [&] {
            if (syllables.empty()) return;
            result_.segments.push_back(SyllablesSegment{std::move(syllables)});
            syllables.clear();
        };
        const auto flushBopo = [&] {
            if (bopomofo.empty()) return;
            result_.segments.push_back(PassThrough{PassThrough::Kind::literal, std::move(bopomofo)});
            bopomofo.clear();
        };
        for (const MandarinCustomLexicon::Token& token : tokens) {
            if (token.kind == MandarinCustomLexicon::Token::Kind::syllable) {
                flushBopo();
                syllables.push_back(token.syllable);
            } else {
                flushSyls();
                bopomofo += token.bopomofo;
            }
        }
        flushSyls();
        flushBopo();
    }

    const MandarinG2P& g2p_;
    const std::vector<std::string>& chars_;
    Segmentation result_;
    std::string literal_;
    std::vector<std::string> run_;
    int runStart_ = 0;
};

namespace {

// Spells the syllables collected since the last pass-through piece.
void flushPending(std::vector<Syllable>& pending, std::vector<bool>& mayFold, std::string& output) {
    if (pending.empty()) return;
    // Erhua is merged before sandhi, so sandhi sees the merged syllables. An unencodable syllable
    // is dropped with a warning rather than failing the call.
    MandarinErhua::merge(pending, mayFold);
    MandarinToneSandhi::apply(pending);
    for (const Syllable& syllable : pending) {
        if (const std::optional<std::string> symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
            output += *symbols;
        } else {
            const std::string shown = printableText(MandarinPinyinNormalizer::digitForm(syllable));
            logger().warning("Mandarin G2P dropped untranslatable syllable '" + shown + "'");
        }
    }
    // Both vectors are cleared together; they are kept one flag per syllable.
    pending.clear();
    mayFold.clear();
}

// Stretches of syllables between pass-through pieces, each merged, sandhied and spelled at once.
class Assembler {
public:
    explicit Assembler(const std::vector<std::string>& chars) : chars_(chars) {}

    std::string run(const std::vector<Segment>& segments) {
        // Syllables collect in pending_. Any pass-through piece, punctuation or literal, first
        // spells the pending syllables and only then appends its own text, so erhua and sandhi
        // never act across it.
        for (const Segment& segment : segments) {
            if (const auto* pinyin = std::get_if<PinyinSegment>(&segment)) {
                addPinyin(*pinyin);
            } else if (const auto* ready = std::get_if<SyllablesSegment>(&segment)) {
                pending_.insert(pending_.end(), ready->syllables.begin(), ready->syllables.end());
                // Custom-lexicon syllables may always fold as erhua.
                mayFold_.insert(mayFold_.end(), ready->syllables.size(), true);
            } else {
                flushPending(pending_, mayFold_, output_);
                output_ += std::get<PassThrough>(segment).text;
            }
        }
        flushPending(pending_, mayFold_, output_);
        return std::move(output_);
    }

private:
    void addPinyin(const PinyinSegment& pinyin) {
        const std::vector<std::string> characters = graphemeClusters(pinyin.source);
        // Only when a phrase has one reading per character can a syllable be tied to its
        // character. Otherwise no 一 check is made and every syllable may fold.
        const bool isPerCharacter = characters.size() == pinyin.syllables.size();
        for (size_t i = 0; i < pinyin.syllables.size(); ++i) {
            // A digit 一 is spelled on its own: sandhi could change nothing but its tone, since
            // a first tone never joins a run of third tones.
            const bool isDigit = isPerCharacter && isDigitOne(chars_, static_cast<size_t>(pinyin.position) + i);
            // Flushing before and after leaves a digit 一 alone in its own stretch.
            if (isDigit) flushPending(pending_, mayFold_, output_);
            pending_.push_back(pinyin.syllables[i]);
            mayFold_.push_back(!isPerCharacter || characters[i] == "\u513f");  // 儿
            if (isDigit) flushPending(pending_, mayFold_, output_);
        }
    }

    const std::vector<std::string>& chars_;
    std::string output_;
    std::vector<Syllable> pending_;
    std::vector<bool> mayFold_;  // per pending syllable: may it fold into the one before as erhua
};

// The model's label, read back into pinyin, replaces the dictionary's first reading, so it is
// spelled with the same finals and takes part in erhua and sandhi like any other syllable.
void usePolyphonePick(PinyinSegment& segment, const std::string& label) {
    // A label that does not parse keeps the dictionary's reading and only logs a warning.
    if (const std::optional<Syllable> syllable = MandarinZhuyinSyllable::parse(label)) {
        // A target's segment holds exactly one syllable, as appendWord builds it per character, so
        // front() is the only reading.
        segment.syllables.front() = *syllable;
    } else {
        logger().warning("g2pW reading '" + printableText(label) + "' is not a bopomofo syllable \u2014 keeping dict pick");
    }
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))), customLexicon_(std::move(customLexicon)) {}

MandarinG2P::~MandarinG2P() = default;
MandarinG2P::MandarinG2P(const MandarinG2P&) = default;
MandarinG2P& MandarinG2P::operator=(const MandarinG2P&) = default;

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Numbers are rewritten first, then whitespace and punctuation are normalised. Text that ends
    // up empty fails before segmentation.
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> chars = graphemeClusters(normalized);
    Segmentation segmentation = Segmenter(*this, chars).run();
    // The model is asked only when some character has several readings. Its answer is keyed by
    // character position, and a position it leaves out keeps the dictionary reading.
    if (g2pw_ && !segmentation.targets.empty()) {
        std::vector<int> positions;
        for (const PolyphoneTarget& target : segmentation.targets) positions.push_back(target.charPos);
        try {
            const std::map<int, std::string> chosen = g2pw_->disambiguate(chars, positions);
            for (const PolyphoneTarget& target : segmentation.targets) {
                const auto found = chosen.find(target.charPos);
                if (found == chosen.end()) continue;
                // segmentIdx was recorded for a PinyinSegment in appendWord, so std::get finds
                // that alternative.
                usePolyphonePick(std::get<PinyinSegment>(segmentation.segments[static_cast<size_t>(target.segmentIdx)]),
                                 found->second);
            }
        } catch (const std::exception& error) {
            logger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") \u2014 falling back to dict pick");
        }
    }
    std::string output = Assembler(chars).run(segmentation.segments);
    // Input that survives normalisation but spells nothing, for example only dropped syllables,
    // fails here.
    if (output.empty()) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    }
    return output;
}

std::string MandarinG2P::normalizeText(std::string_view text) const {
    std::string mapped;
    bool inWhitespace = false;
    // Whitespace runs collapse to one space, leading whitespace is skipped by the mapped.empty()
    // test, and a trailing space is trimmed at the end. "  你好 \t 。" gives "你好 .".
    for (const std::string& character : graphemeClusters(text)) {
        if (isWhitespaceCharacter(character)) {
            if (!mapped.empty() && !inWhitespace) mapped += ' ';
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        const auto found = punctuationMap().find(character);
        mapped += found == punctuationMap().end() ? character : found->second;
    }
    return std::string(TextRules::trimmedWhiteSpace(mapped));
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    bool found = false;
    // True if any scalar falls in one of the listed ranges or equals 0x3007. The scan does not
    // stop early, but found stays true once set.
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t) {
        const char32_t v = scalar.value;
        found = found || (v >= 0x4E00 && v <= 0x9FFF) || (v >= 0x3400 && v <= 0x4DBF) || (v >= 0xF900 && v <= 0xFAFF) ||
                (v >= 0x20000 && v <= 0x2FA1F) || (v >= 0x30000 && v <= 0x3134F) || v == 0x3007;
    });
    return found;
}

}  // namespace sonalith
