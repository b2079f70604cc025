/*
 * Turns recogniser token ids into text plus a detected language. `decode` splits the ids into
 * language tags, chosen only by membership in the stored tag id set, and text ids. It takes the
 * language from the first tag whose piece the base vocabulary has, then decodes the text ids
 * through the base tokenizer and collapses repeated spaces. `langTagTokenId` goes the other way,
 * scanning the tag ids for the piece of a bracketed code.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

namespace sonalith {
namespace {

// A space is kept only when the output so far does not end in one, so "a   b" becomes "a b"; a
// single leading space stays, and tabs or other whitespace pass unchanged.
std::string collapsingSpaceRuns(const std::string& text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    return collapsed;
}

std::string languageOfTagPiece(const std::string& piece) {
    // "<en>" gives "en" and "<>" gives an empty code; a piece lacking either bracket is returned
    // whole.
    if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') return piece.substr(1, piece.size() - 2);
    return piece;
}

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int64_t>& ids) const {
    std::vector<int64_t> textIds;
    textIds.reserve(ids.size());
    std::optional<std::string> language;
    for (const int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            textIds.push_back(id);
            continue;
        }
        // Later tags are still kept out of the text but do not change the language; a tag id with
        // no piece leaves the language open for a later tag.
        if (language) continue;
        if (const auto piece = base_.rawToken(id)) language = languageOfTagPiece(*piece);
    }
    return {collapsingSpaceRuns(base_.decode(textIds)), language};
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
    const std::string key = "<" + language + ">";
    // Linear in the tag count; ascending set order means the lowest id wins when two tags share a
    // piece.
    for (const int64_t id : langTagTokenIds_) {
        if (base_.rawToken(id) == key) return id;
    }
    return std::nullopt;
}

}  // namespace sonalith
