#pragma once

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Inverse text normalisation (spoken form to written form) through native functions that a
// library loaded into the process may provide: `nemo_normalize`, `nemo_free_string` and
// `nemo_version` are required; `nemo_normalize_sentence`, `nemo_normalize_sentence_with_max_span`,
// `nemo_add_rule`, `nemo_remove_rule`, `nemo_clear_rules` and `nemo_rule_count` are optional.
// Texts cross as NUL-terminated UTF-8; returned texts are released with `nemo_free_string`.
//
// The engine contains no such library. Without one every operation is the identity (or no
// effect, false, 0, none), so callers may use the normaliser unconditionally. Nothing throws or
// logs. The bindings are made once, when an instance is made, and never change; the class
// holds no lock, so any thread may call it (any serialisation is the native library's matter).
class TextNormalizer {
public:
    // Finds a symbol by name, or returns null.
    using SymbolLookup = std::function<void*(const char* name)>;

    // The process-wide instance, made on first use.
    static const TextNormalizer& shared();

    // Binds to the functions of the running program and the libraries loaded into it.
    TextNormalizer();
    // Binds through `lookup` instead (a loader handle of the caller's choice).
    explicit TextNormalizer(const SymbolLookup& lookup);

    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(std::string_view text) const;
    // For a sentence: words that may be spoken punctuation ("period", "dash", "colon", "pipe",
    // "slash", "dot", "plus", "hash", "percent", any case) make the text go out with single
    // spaces between its words.
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const;
    // The result with its text normalised as a sentence; a changed text drops the performance
    // metrics and keeps every other field (token timings unadjusted).
    ASRResult normalize(const ASRResult& result) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    using TextFunction = char* (*)(const char*);
    using SpanTextFunction = char* (*)(const char*, uint32_t);
    using FreeFunction = void (*)(char*);
    using AddRuleFunction = void (*)(const char*, const char*);
    using RemoveRuleFunction = int32_t (*)(const char*);
    using ClearRulesFunction = void (*)();
    using RuleCountFunction = uint32_t (*)();
    using VersionFunction = const char* (*)();

    void bind(const SymbolLookup& lookup);
    // The library's result text (released), or `text` when the result is null.
    std::string taken(char* result, const std::string& text) const;
    std::string callSentence(const std::string& filtered, std::optional<uint32_t> maxSpanTokens) const;

    bool isNativeAvailable_ = false;
    TextFunction nemoNormalize_ = nullptr;
    TextFunction nemoNormalizeSentence_ = nullptr;
    SpanTextFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeFunction nemoFreeString_ = nullptr;
    AddRuleFunction nemoAddRule_ = nullptr;
    RemoveRuleFunction nemoRemoveRule_ = nullptr;
    ClearRulesFunction nemoClearRules_ = nullptr;
    RuleCountFunction nemoRuleCount_ = nullptr;
    VersionFunction nemoVersion_ = nullptr;
};

}  // namespace sonalith
