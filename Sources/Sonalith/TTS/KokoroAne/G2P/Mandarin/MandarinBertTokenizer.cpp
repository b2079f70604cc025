/*
 * Loads a BERT vocabulary of one token per line and turns a list of characters into fixed-length
 * model inputs. load reads the file, numbers its lines and passes the map to the constructor. The
 * constructor looks up the four special ids before it takes ownership of the map. encode then uses
 * only those ids and the map, through idOf. Loading failures surface as LoadError, carrying a kind
 * plus the token or path involved.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sonalith {

namespace {

// Throws rather than returning a default, so no tokenizer exists without all four special ids.
int32_t specialId(const std::unordered_map<std::string, int32_t>& vocab, const char* token) {
    const auto found = vocab.find(token);
    if (found == vocab.end()) throw MandarinBertTokenizer::LoadError::missingSpecialToken(token);
    return found->second;
}

}  // namespace

MandarinBertTokenizer::LoadError::LoadError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    LoadError error(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
    error.token = std::move(token);
    return error;
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(std::filesystem::path path) {
    LoadError error(Kind::emptyVocab, "BERT vocab at " + path.string() + " is empty");
    error.path = std::move(path);
    return error;
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab)
    : clsId_(specialId(vocab, "[CLS]")),
      sepId_(specialId(vocab, "[SEP]")),
      padId_(specialId(vocab, "[PAD]")),
      unkId_(specialId(vocab, "[UNK]")) {
    // The ids are read in the initializer list from the parameter, and only afterwards is it moved
    // into vocab_. vocab_ is declared first, so initialising it from std::move(vocab) in the list
    // would run first and leave the lookups an emptied map.
    vocab_ = std::move(vocab);
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string text = readUtf8FileText(vocabURL);
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);
    std::unordered_map<std::string, int32_t> vocab;
    size_t start = 0;
    // line is 64-bit and capped at the int32_t maximum so the cast below cannot overflow. The loop
    // stops once start passes the end, so "a\nb\n" gives a=0, b=1 and no empty third token. An
    // empty line in the middle still maps "" to its number.
    for (int64_t line = 0; start < text.size() && line <= std::numeric_limits<int32_t>::max(); ++line) {
        // find gives npos when no feed is left; min turns that into the end of the text, so the
        // last line needs no feed.
        const size_t feed = std::min(text.find('\n', start), text.size());
        std::string token = text.substr(start, feed - start);
        // A token ends before its feed or at the end of the file: a carriage return there is
        // part of the line end; one inside the token stays.
        if (!token.empty() && token.back() == '\r') token.pop_back();
        // insert_or_assign makes the later line's number win for a repeated token.
        vocab.insert_or_assign(std::move(token), static_cast<int32_t>(line));
        start = feed + 1;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

int32_t MandarinBertTokenizer::idOf(const std::string& character) const {
    auto found = vocab_.find(character);
    // An exact miss is retried with canonicalKey's form of the character before falling back to
    // [UNK].
    if (found == vocab_.end()) found = vocab_.find(canonicalKey(character));
    return found == vocab_.end() ? unkId_ : found->second;
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars, int maxLength) const {
    if (maxLength < 2) {
        std::fprintf(stderr, "MandarinBertTokenizer.encode: maxLength must be at least 2 (got %d)\n", maxLength);
        std::abort();
    }
    const size_t length = static_cast<size_t>(maxLength);
    // Two slots are reserved for [CLS] and [SEP]. For example, maxLength 5 with 4 characters keeps
    // 3, giving [CLS] c0 c1 c2 [SEP].
    const size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.inputIds.push_back(clsId_);
    encoded.tokenPositionForChar.reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
        // Recorded before the push, so character i lands at position i + 1, just after [CLS].
        encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
        encoded.inputIds.push_back(idOf(chars[i]));
    }
    encoded.inputIds.push_back(sepId_);
    // Sized before padding, so the 1s cover only real tokens. With 3 kept characters and length 8,
    // that is five 1s and three 0s.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId_);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

}  // namespace sonalith
