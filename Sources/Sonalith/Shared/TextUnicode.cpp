#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace sonalith {
namespace {

void throwOnFailure(UErrorCode status, const char* operation) {
    if (U_FAILURE(status)) throw TextUnicodeError::icuFailure(operation, u_errorName(status));
}

// A character break iterator per thread: making one loads rules, and an iterator is not thread-safe.
icu::BreakIterator& characterBreakIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        throwOnFailure(status, "character segmentation");
        if (!iterator) throw TextUnicodeError::icuFailure("character segmentation", "no iterator");
    }
    return *iterator;
}

// Calls `visit(begin, end)` with the byte range of each user-perceived character of `text` until it
// returns false. Works on the UTF-8 bytes directly so that ranges index `text`.
template <typename Visit>
void forEachCluster(std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    throwOnFailure(status, "character segmentation");
    icu::BreakIterator& iterator = characterBreakIterator();
    iterator.setText(utf8.get(), status);
    throwOnFailure(status, "character segmentation");
    int32_t begin = iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; begin = end, end = iterator.next()) {
        if (!visit(static_cast<size_t>(begin), static_cast<size_t>(end))) break;
    }
    // The iterator outlives this call; it must not keep pointing into `text`.
    iterator.setText(icu::UnicodeString());
}

}  // namespace

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    forEachCluster(text, [&](size_t begin, size_t end) {
        clusters.emplace_back(text.substr(begin, end - begin));
        return true;
    });
    return clusters;
}

size_t graphemeClusterCount(std::string_view text) {
    size_t count = 0;
    forEachCluster(text, [&](size_t, size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemeClusterPrefix(std::string_view text, size_t maxClusters) {
    size_t count = 0;
    size_t prefixEnd = 0;
    if (maxClusters == 0) return text.substr(0, 0);
    forEachCluster(text, [&](size_t, size_t end) {
        prefixEnd = end;
        return ++count < maxClusters;
    });
    return text.substr(0, prefixEnd);
}

std::string canonicalDecomposition(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        throw TextUnicodeError::icuFailure("normalization", "U_INDEX_OUTOFBOUNDS_ERROR");
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    throwOnFailure(status, "normalization");
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    throwOnFailure(status, "normalization");
    std::string result;
    decomposed.toUTF8String(result);
    return result;
}

bool isCanonicallyEquivalent(std::string_view first, std::string_view second) {
    if (first == second) return true;
    return canonicalDecomposition(first) == canonicalDecomposition(second);
}

TextUnicodeError::TextUnicodeError(Kind kind, std::string operation, std::string icuErrorName)
    : SonalithError("Unicode " + operation + " failed: " + icuErrorName),
      kind(kind),
      operation(std::move(operation)),
      icuErrorName(std::move(icuErrorName)) {}

TextUnicodeError TextUnicodeError::icuFailure(std::string operation, std::string icuErrorName) {
    return TextUnicodeError(Kind::icuFailure, std::move(operation), std::move(icuErrorName));
}

}  // namespace sonalith
