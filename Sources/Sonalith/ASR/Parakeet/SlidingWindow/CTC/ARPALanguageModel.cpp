#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/FileLineReader.hpp"
#include "Sonalith/Shared/NumberText.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace sonalith {
namespace {

const AppLogger& arpaLogger() {
    static const AppLogger logger("ARPALanguageModel");
    return logger;
}

std::vector<std::string_view> fieldsSplitAt(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t at = line.find(separator, start);
        fields.push_back(line.substr(start, at - start));
        if (at == std::string_view::npos) return fields;
        start = at + 1;
    }
}

float optionalBackoff(const std::vector<std::string_view>& fields, size_t index) {
    if (fields.size() <= index) return 0.0f;
    return floatFromText(fields[index]).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

// Language-model toolkits write a bigram's words as one field separated by a space
// ("-0.5<TAB>new york<TAB>-0.1"); older writers of this engine put each word in a field of its
// own. The spaced form is told by the space in the first word field, and its words are laid out
// as fields of their own, so both forms read alike from here on. None when the spaced field does
// not hold exactly two words.
std::optional<std::vector<std::string_view>> bigramFields(std::vector<std::string_view> fields) {
    if (fields.size() < 2 || fields[1].find(' ') == std::string_view::npos) return fields;
    const std::vector<std::string_view> words = fieldsSplitAt(fields[1], ' ');
    if (words.size() != 2 || words[0].empty() || words[1].empty()) return std::nullopt;
    fields[1] = words[1];
    fields.insert(fields.begin() + 1, words[0]);
    return fields;
}

// Warns about the first few malformed lines of one load and counts the rest, so a garbled file
// costs a handful of log lines instead of one per line.
class MalformedLineLog {
public:
    static constexpr int shownLines = 10;
    static constexpr size_t shownBytes = 200;

    void skip(std::string_view line) {
        if (++count_ <= shownLines) {
            arpaLogger().warning("Skipping malformed ARPA line: " + printableText(line, shownBytes));
        }
    }

    void finish() const {
        if (count_ > shownLines) {
            const std::string rest = std::to_string(count_ - shownLines);
            arpaLogger().warning("... and " + rest + " more malformed ARPA lines skipped");
        }
    }

private:
    int64_t count_ = 0;
};

// One line of the file, where it came from, for a refusal that names it.
struct SourceLine {
    const std::filesystem::path& file;
    std::uintmax_t number;
    std::string_view text;
};

// Skipping such an entry would leave the model quietly different from the file, and keeping it
// would let one word outweigh every other in the beam, so the file is refused.
ARPALanguageModel::Entry checkedEntry(const SourceLine& line, ARPALanguageModel::Entry entry) {
    const auto refuse = [&](const std::string& rule) {
        return ARPAError::badValue(line.file.string(), line.number,
                                   rule + ": " + printableText(line.text, MalformedLineLog::shownBytes));
    };
    // Checked in natural log, so a log10 value that overflows on the way there is refused too.
    if (!std::isfinite(entry.logProb) || entry.logProb > 0.0f) throw refuse("a probability must be a finite log10 value at most 0");
    if (!std::isfinite(entry.backoff)) throw refuse("a backoff must be a finite log10 value");
    return entry;
}

void readEntry(ARPALanguageModel& model, const std::string& section, const SourceLine& line, MalformedLineLog& log) {
    const bool isBigram = section == "\\2-grams:";
    std::optional<std::vector<std::string_view>> fields = fieldsSplitAt(line.text, '\t');
    if (isBigram) fields = bigramFields(std::move(*fields));
    const std::optional<float> log10Prob = fields ? floatFromText((*fields)[0]) : std::nullopt;
    if (!log10Prob) {
        log.skip(line.text);
        return;
    }
    const float logProb = *log10Prob * ARPALanguageModel::log10ToNat;
    if (section == "\\1-grams:" && fields->size() >= 2) {
        model.unigrams[std::string((*fields)[1])] = checkedEntry(line, {logProb, optionalBackoff(*fields, 2)});
    } else if (isBigram && fields->size() >= 3) {
        model.bigrams[std::string((*fields)[1])][std::string((*fields)[2])] =
            checkedEntry(line, {logProb, optionalBackoff(*fields, 3)});
    }
}

}  // namespace

ARPAError::ARPAError(Kind kind, std::string path, std::uintmax_t line, std::string reason)
    : SonalithError(kind == Kind::cannotOpen ? "Cannot open ARPA file: " + path + ": " + reason
                                             : "Cannot read ARPA file: " + path + ": line " + std::to_string(line) + ": " + reason),
      kind(kind),
      path(std::move(path)),
      line(line),
      reason(std::move(reason)) {}

ARPAError ARPAError::cannotOpen(std::string path, std::string reason) {
    return {Kind::cannotOpen, std::move(path), 0, std::move(reason)};
}

ARPAError ARPAError::badValue(std::string path, std::uintmax_t line, std::string reason) {
    return {Kind::badValue, std::move(path), line, std::move(reason)};
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    std::optional<FileLineReader> reader;
    try {
        reader.emplace(file, maxFileBytes, maxLineBytes);
    } catch (const FileTextError& error) {
        throw ARPAError::cannotOpen(file.string(), error.problem);
    }
    ARPALanguageModel model;
    MalformedLineLog malformed;
    std::string section;
    while (const std::optional<std::string> raw = reader->readLine()) {
        // An undecodable line is one bad line, not the end of the model.
        if (!TextRules::isValidUtf8(*raw)) {
            malformed.skip(TextRules::trimmedWhiteSpace(*raw));
            continue;
        }
        const std::string_view line = TextRules::trimmedWhiteSpace(*raw);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with("\\")) {
            section = std::string(line);
        } else if (!line.starts_with("ngram ")) {
            readEntry(model, section, {file, reader->lineNumber(), line}, malformed);
        }
    }
    malformed.finish();
    if (model.unigrams.empty() && model.bigrams.empty()) {
        arpaLogger().warning("No 1-grams or 2-grams read from ARPA file: " + printableText(file.string()));
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0.0f;
    if (prev) {
        if (const auto first = bigrams.find(*prev); first != bigrams.end()) {
            if (const auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
        if (const auto known = unigrams.find(*prev); known != unigrams.end()) backoff = known->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram == unigrams.end() ? unkLogProb : unigram->second.logProb);
}

}  // namespace sonalith
