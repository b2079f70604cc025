#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// Which characters are polyphones, which readings each may take, and the polyphone model's
// class list: every reading (a tone-marked bopomofo label) of "POLYPHONIC_CHARS.txt", sorted by
// scalar values, whose positions are the model's output classes.
//
// File: UTF-8 lines (LF, CR LF or CR ends) of a character, a run of tabs or spaces, and a
// label; blank lines and lines starting with "#" are skipped. Characters and labels are kept
// in one normal form (NFC). Immutable; safe to share between threads.
class MandarinPolyphoneCatalog {
public:
    class LoadError : public SonalithError {
    public:
        enum class Kind { malformed };
        // "POLYPHONIC_CHARS.txt parse error: <message>"
        static LoadError malformed(std::string message);
        Kind kind;
        std::string message;

    private:
        LoadError(Kind kind, std::string message);
    };

    MandarinPolyphoneCatalog() = default;
    // Parses the file's text; throws LoadError at the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // File and decoding errors pass on unchanged.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    const std::vector<std::string>& chars() const { return chars_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const { return candidatesByChar_; }
    const std::unordered_map<std::string, int>& charIndex() const { return charIndex_; }

    // The class indices of `character`'s labels in file order; nullptr when it is not listed.
    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int forLabel) const;
    std::optional<std::string> bopomofoDigitForm(int forLabel) const;

    // The label with its tone as a trailing digit: ˊ 2, ˇ 3, ˋ 4, ˙ 5 (when last), else "1";
    // the empty label stays empty.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
    std::unordered_map<std::string, int> charIndex_;
};

}  // namespace sonalith
