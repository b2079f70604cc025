#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/NumberText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace sonalith {
namespace {

const AppLogger& arpaLogger() {
    static const AppLogger logger("ARPALanguageModel");
    return logger;
}

// Hands out the lines of a file read in 64 KiB chunks; the file closes with the reader.
class ARPALineReader {
public:
    static constexpr size_t chunkSize = 65536;

    explicit ARPALineReader(const std::filesystem::path& file)
        : path_(file), descriptor_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ARPALineReader() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }

    // The next line without its line feed, undecoded; none at the end of the file.
    std::optional<std::string> readLine() {
        for (;;) {
            const size_t feed = buffer_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(begin_, feed - begin_);
                begin_ = scanned_ = feed + 1;
                return line;
            }
            scanned_ = buffer_.size();
            if (eof_) {
                if (begin_ == buffer_.size()) return std::nullopt;
                std::string rest = buffer_.substr(begin_);
                begin_ = scanned_ = buffer_.size();
                return rest;
            }
            fill();
        }
    }

private:
    // Drops the lines already handed out, then appends up to one chunk.
    void fill() {
        buffer_.erase(0, begin_);
        scanned_ -= begin_;
        begin_ = 0;
        const size_t kept = buffer_.size();
        buffer_.resize(kept + chunkSize);
        ssize_t count = 0;
        do {
            count = ::read(descriptor_, buffer_.data() + kept, chunkSize);
        } while (count < 0 && errno == EINTR);
        const int readError = errno;
        buffer_.resize(kept + static_cast<size_t>(count > 0 ? count : 0));
        if (count < 0) {
            throw std::filesystem::filesystem_error("cannot read ARPA file", path_,
                                                    std::error_code(readError, std::generic_category()));
        }
        eof_ = count == 0;
    }

    std::filesystem::path path_;
    int descriptor_;
    std::string buffer_;
    size_t begin_ = 0;    // where the next line starts
    size_t scanned_ = 0;  // bytes before this hold no line feed after `begin_`
    bool eof_ = false;
};

std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

float optionalBackoff(const std::vector<std::string_view>& fields, size_t index) {
    if (fields.size() <= index) return 0.0f;
    return floatFromText(fields[index]).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

void warnMalformed(std::string_view line) { arpaLogger().warning("Skipping malformed ARPA line: " + std::string(line)); }


void readEntry(ARPALanguageModel& model, const std::string& section, std::string_view line) {
    const std::vector<std::string_view> fields = tabFields(line);
    const std::optional<float> log10Prob = floatFromText(fields[0]);
    if (!log10Prob) {
        warnMalformed(line);
        return;
    }
    const float logProb = *log10Prob * ARPALanguageModel::log10ToNat;
    if (section == "\\1-grams:" && fields.size() >= 2) {
        model.unigrams[std::string(fields[1])] = {logProb, optionalBackoff(fields, 2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
        model.bigrams[std::string(fields[1])][std::string(fields[2])] = {logProb, optionalBackoff(fields, 3)};
    }
}

}  // namespace

ARPAError::ARPAError(Kind kind, std::string path)
    : SonalithError("Cannot open ARPA file: " + path), kind(kind), path(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) { return {Kind::cannotOpen, std::move(path)}; }

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    ARPALineReader reader(file);
    if (!reader.isOpen()) throw ARPAError::cannotOpen(file.string());
    ARPALanguageModel model;
    std::string section;
    while (const std::optional<std::string> raw = reader.readLine()) {
        // An undecodable line is one bad line, not the end of the model.
        if (!TextRules::isValidUtf8(*raw)) {
            warnMalformed(TextRules::repairedUtf8(TextRules::trimmedWhiteSpace(*raw)));
            continue;
        }
        const std::string_view line = TextRules::trimmedWhiteSpace(*raw);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with("\\")) {
            section = std::string(line);
        } else if (!line.starts_with("ngram ")) {
            readEntry(model, section, line);
        }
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
