#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Unicode text operations on UTF-8 strings, done with ICU. An invalid UTF-8 sequence is read as
// U+FFFD; the clusters and prefixes returned keep the original bytes. Thread-safe.

// The user-perceived characters (extended grapheme clusters) of `text`, in order, each as UTF-8.
// "e" followed by U+0301 is one cluster, as is a flag of two regional indicators.
std::vector<std::string> graphemeClusters(std::string_view text);

// The number of user-perceived characters of `text`.
size_t graphemeClusterCount(std::string_view text);

// The longest prefix of `text` with at most `maxClusters` user-perceived characters; never cuts a
// character (or a UTF-8 sequence) in two.
std::string_view graphemeClusterPrefix(std::string_view text, size_t maxClusters);

// The canonical decomposition (NFD) of `text`: two texts are canonically equivalent exactly when
// their decompositions are equal.
std::string canonicalDecomposition(std::string_view text);

bool isCanonicallyEquivalent(std::string_view first, std::string_view second);

// ICU could not do its part, for example because its data is missing.
class TextUnicodeError : public SonalithError {
public:
    enum class Kind { icuFailure };

    // "Unicode " + operation + " failed: " + the ICU error name
    static TextUnicodeError icuFailure(std::string operation, std::string icuErrorName);

    Kind kind;
    std::string operation;
    std::string icuErrorName;

private:
    TextUnicodeError(Kind kind, std::string operation, std::string icuErrorName);
};

}  // namespace sonalith
