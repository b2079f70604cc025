/*
 * Wraps a text normalization library reached through C function pointers found by symbol name,
 * either in the running program or through a given lookup. bind accepts the library only when its
 * normalize, free and version functions all exist; every other function is optional. Each call
 * falls back to returning its input when its function is absent. Strings the library returns are
 * decoded as UTF-8 and freed with the library's own free function, and sentence normalization
 * first passes the text through filterAmbiguousWords.
 */
#include "Sonalith/ITN/TextNormalizer.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <vector>

namespace sonalith {
namespace {

// Casts a looked-up symbol to a function pointer type; a null symbol stays null.
template <typename Function>
Function as(void* symbol) {
    return reinterpret_cast<Function>(symbol);
}

bool isAmbiguous(std::string_view word) {
    static constexpr std::array<std::string_view, 9> words{"period", "dash", "colon", "pipe", "slash",
                                                          "dot",    "plus", "hash",  "percent"};
    // Lowers ASCII letters only, so "Period" and "DOT" match while every other byte is compared as
    // it is.
    std::string lowered(word);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return std::find(words.begin(), words.end(), lowered) != words.end();
}

// Words split at single spaces (tabs and line breaks are part of words). When one of them may
// be spoken punctuation the words are joined with one space each; otherwise the text is kept
// exactly. The platform tagger's class of such words changes nothing, so none is run.
std::string filterAmbiguousWords(std::string_view text) {
    std::vector<std::string_view> words;
    // Runs until start passes the size, so the last word is taken; find gives npos after the last
    // space, clamped to the size. Empty pieces from doubled, leading or trailing spaces are
    // dropped, so "a  dot b " becomes "a dot b".
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Without an ambiguous word the text is returned untouched, doubled spaces included.
    if (std::none_of(words.begin(), words.end(), isAmbiguous)) return std::string(text);
    std::string joined;
    for (std::string_view word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

}  // namespace

const TextNormalizer& TextNormalizer::shared() {
    // A function-local static is built once, on first use, and its initialization is thread-safe
    // by the language's rules.
    static const TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() {
    // The program's own handle, never closed: the functions must outlive every call.
    void* handle = ::dlopen(nullptr, RTLD_NOW);
    // Without a handle nothing is bound, and every call returns its input.
    if (handle == nullptr) return;
    bind([handle](const char* name) { return ::dlsym(handle, name); });
}

TextNormalizer::TextNormalizer(const SymbolLookup& lookup) { bind(lookup); }

void TextNormalizer::bind(const SymbolLookup& lookup) {
    auto normalize = as<TextFunction>(lookup("nemo_normalize"));
    auto freeString = as<FreeFunction>(lookup("nemo_free_string"));
    auto version = as<VersionFunction>(lookup("nemo_version"));
    // Returns before storing anything, so a lookup missing one required function leaves every
    // pointer null and isNativeAvailable_ false.
    if (normalize == nullptr || freeString == nullptr || version == nullptr) return;
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    nemoNormalizeSentence_ = as<TextFunction>(lookup("nemo_normalize_sentence"));
    nemoNormalizeSentenceMaxSpan_ = as<SpanTextFunction>(lookup("nemo_normalize_sentence_with_max_span"));
    nemoAddRule_ = as<AddRuleFunction>(lookup("nemo_add_rule"));
    nemoRemoveRule_ = as<RemoveRuleFunction>(lookup("nemo_remove_rule"));
    nemoClearRules_ = as<ClearRulesFunction>(lookup("nemo_clear_rules"));
    nemoRuleCount_ = as<RuleCountFunction>(lookup("nemo_rule_count"));
    isNativeAvailable_ = true;
}

// A null result means no change. A returned text is decoded (ill-formed bytes as U+FFFD) and
// handed back to the library.
std::string TextNormalizer::taken(char* result, const std::string& text) const {
    if (result == nullptr) return text;
    std::string decoded = TextRules::repairedUtf8(result);
    // The text is decoded into a separate copy before the free, since the result must not be read
    // after it is freed.
    nemoFreeString_(result);
    return decoded;
}

std::string TextNormalizer::normalize(std::string_view text) const {
    if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return std::string(text);
    const std::string input(text);
    return taken(nemoNormalize_(input.c_str()), input);
}

std::string TextNormalizer::callSentence(const std::string& filtered, std::optional<uint32_t> maxSpanTokens) const {
    if (nemoFreeString_ == nullptr) return filtered;
    // Falls back in order from the max-span call (used only when a span is given) to the sentence
    // call, then to plain normalize, then to the filtered text.
    if (maxSpanTokens && nemoNormalizeSentenceMaxSpan_ != nullptr) {
        return taken(nemoNormalizeSentenceMaxSpan_(filtered.c_str(), *maxSpanTokens), filtered);
    }
    if (nemoNormalizeSentence_ != nullptr) return taken(nemoNormalizeSentence_(filtered.c_str()), filtered);
    if (nemoNormalize_ != nullptr) return taken(nemoNormalize_(filtered.c_str()), filtered);
    return filtered;
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    if (!isNativeAvailable_) return std::string(text);
    return callSentence(filterAmbiguousWords(text), std::nullopt);
}

std::string TextNormalizer::normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return std::string(text);
    return callSentence(filterAmbiguousWords(text), maxSpanTokens);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // Filtering alone may change the text, for example by collapsing spaces. A copy is made only
    // when the text changed, and that copy drops its performance metrics.
    if (text == result.text) return result;
    ASRResult changed = result;
    changed.text = std::move(text);
    changed.performanceMetrics = std::nullopt;
    return changed;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    // The temporary strings live until the call returns, so their c_str pointers stay valid for
    // the whole call.
    if (nemoAddRule_ != nullptr) nemoAddRule_(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    // Returns false when the function is absent or reports zero.
    return nemoRemoveRule_ != nullptr && nemoRemoveRule_(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

// Returns zero when the rule count function is absent.
int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? static_cast<int64_t>(nemoRuleCount_()) : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
    const char* text = nemoVersion_();
    if (text == nullptr) return std::nullopt;
    return TextRules::repairedUtf8(text);
}

}  // namespace sonalith
