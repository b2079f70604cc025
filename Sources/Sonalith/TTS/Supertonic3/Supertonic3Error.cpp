/*
 * Builds Supertonic3Error values, one factory per kind. Each composes a readable message for the
 * SonalithError base and fills the matching structured fields (detail, underlying, expected, got,
 * charCount, maxLength), so callers can read the parts without parsing the message. Shapes are
 * written as bracketed lists, and the unsupported-language message lists every accepted code.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <utility>

namespace sonalith {

namespace {

// Keeps the order of availableLanguages, so the message lists the codes from "en, ko, ja" onward.
std::string languageList() {
    std::vector<std::string> codes(Supertonic3Constants::availableLanguages.begin(),
                                   Supertonic3Constants::availableLanguages.end());
    return StringUtils::joined(codes, ", ");
}

}  // namespace

// The message goes to the base, and `kind` is what callers branch on.
Supertonic3Error::Supertonic3Error(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

// For example, {1, 128} gives "[1, 128]".
std::string Supertonic3Error::bracketedList(const std::vector<int64_t>& values) {
    std::vector<std::string> parts;
    for (int64_t value : values) parts.push_back(std::to_string(value));
    return "[" + StringUtils::joined(parts, ", ") + "]";
}

// `detail` holds the file name alone, without the message prefix.
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    Supertonic3Error error(Kind::modelFileNotFound, "Supertonic3 model file not found: " + name);
    error.detail = std::move(name);
    return error;
}

// The name and the underlying cause are each stored apart and also appear together in the message.
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    Supertonic3Error error(Kind::corruptedModel,
                           "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")");
    error.detail = std::move(name);
    error.underlying = std::move(underlying);
    return error;
}

Supertonic3Error Supertonic3Error::downloadFailed(std::string detail) {
    Supertonic3Error error(Kind::downloadFailed, "Supertonic3 download failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

// `detail` keeps the refused code as it was given, and the message adds the full list of accepted
// codes.
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    Supertonic3Error error(Kind::unsupportedLanguage,
                           "Supertonic3 unsupported language '" + code + "'. Available: " + languageList());
    error.detail = std::move(code);
    return error;
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    Supertonic3Error error(Kind::voiceStyleLoadFailed,
                           "Supertonic3 voice style load failed at " + path + ": " + underlying);
    error.detail = std::move(path);
    error.underlying = std::move(underlying);
    return error;
}

// `expected` and `got` hold the same bracketed text that the message shows, and `detail` names the
// component.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                           std::vector<int64_t> got) {
    Supertonic3Error error(Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + component +
                                                              " shape mismatch: expected " + bracketedList(expected) +
                                                              ", got " + bracketedList(got));
    error.detail = std::move(component);
    error.expected = bracketedList(expected);
    error.got = bracketedList(got);
    return error;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string detail) {
    Supertonic3Error error(Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

Supertonic3Error Supertonic3Error::configLoadFailed(std::string detail) {
    Supertonic3Error error(Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

// Both counts are stored as numbers as well as written into the message.
Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
    Supertonic3Error error(Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                                  " chars; max chunk length is " + std::to_string(maxLength) + ".");
    error.charCount = charCount;
    error.maxLength = maxLength;
    return error;
}

// `detail` holds the stage, for example "vocoder", and `underlying` holds the cause text.
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    Supertonic3Error error(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying);
    error.detail = std::move(stage);
    error.underlying = std::move(underlying);
    return error;
}

// `expected` and `got` are free text, such as "128 (shape [1, 128])" against "100".
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    Supertonic3Error error(Kind::invalidTensorShape,
                           "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    error.detail = std::move(stage);
    error.expected = std::move(expected);
    error.got = std::move(got);
    return error;
}

// Carries only its kind and message, with no structured fields.
Supertonic3Error Supertonic3Error::notInitialized() {
    return Supertonic3Error(Kind::notInitialized,
                            "Supertonic3 manager has not been initialized. Call initialize() first.");
}

Supertonic3Error Supertonic3Error::emptyText() {
    return Supertonic3Error(Kind::emptyText, "Supertonic3 received empty text after normalization.");
}

// The rule appears only in the message. `detail` holds the argument name and `got` holds the
// refused value as text.
Supertonic3Error Supertonic3Error::invalidArgument(std::string name, std::string rule, std::string value) {
    Supertonic3Error error(Kind::invalidArgument,
                           "Supertonic3 invalid " + name + ": " + rule + " (got " + value + ")");
    error.detail = std::move(name);
    error.got = std::move(value);
    return error;
}

}  // namespace sonalith
