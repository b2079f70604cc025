/*
 * Describes each model repository case through a constant table with one row per case. From each
 * row it derives the raw value, the registry repository, an optional sub-folder and a local folder
 * name. kRows must list the cases in enum order, and a compile-time check enforces this so the
 * table can be indexed by case. strings() turns the rows into strings once, on first use. Every
 * accessor reads the entry at the case's index, so the returned references stay valid for the life
 * of the process.
 */
#include "Sonalith/Repo.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"

#include <vector>

namespace sonalith {

namespace {

// This owner prefix goes in front of every name for both rawValue and remotePath.
constexpr std::string_view kOwner = "Quenwave/";

// One row per case: `name` may contain a slash, and the part before the first slash is the
// registry repository.
struct Row {
    Repo::Case value;
    const char* name;
    const char* subPath;         // nullptr: the whole repository
    const char* explicitFolder;  // nullptr: the name without "-coreml"
};

// Declaration order; the table is indexed by case.
constexpr Row kRows[Repo::caseCount] = {
    {Repo::vad, "silero-vad-coreml", nullptr, nullptr},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", nullptr, nullptr},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", nullptr, nullptr},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", nullptr, nullptr},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr,
     "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", nullptr, nullptr},
    {Repo::kokoro, "kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", nullptr, nullptr},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", nullptr, nullptr},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", nullptr, nullptr},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", nullptr, nullptr},
};

// A row placed out of order would hand one case another case's strings; this loop fails the build
// on any mismatch.
constexpr bool rowsInCaseOrder() {
    for (int i = 0; i < static_cast<int>(Repo::caseCount); ++i) {
        if (kRows[i].value != i) return false;
    }
    return true;
}
static_assert(rowsInCaseOrder(), "the catalogue rows must follow the case order");

// Every occurrence of "-coreml" is erased, not just a trailing one: "silero-vad-coreml" becomes
// "silero-vad".
std::string withoutCoremlSuffix(std::string text) {
    static constexpr std::string_view suffix = "-coreml";
    // The search restarts at the erase point, since the text after it has moved left.
    for (auto at = text.find(suffix); at != std::string::npos; at = text.find(suffix, at)) {
        text.erase(at, suffix.size());
    }
    return text;
}

struct Strings {
    std::string name;
    std::string rawValue;
    std::string remotePath;
    std::optional<std::string> subPath;
    std::string folderName;
};

const std::vector<Strings>& strings() {
    // The table is built once in a thread-safe static initialiser, so concurrent first calls all
    // see the same entries.
    static const std::vector<Strings> table = [] {
        std::vector<Strings> built;
        for (const Row& row : kRows) {
            const std::string name = row.name;
            Strings s;
            s.name = name;
            s.rawValue = std::string(kOwner) + name;
            // If there is no slash, find gives npos and the whole name is used.
            // "parakeet-realtime-eou-120m-coreml/160ms" gives the repository
            // "parakeet-realtime-eou-120m-coreml", with subPath "160ms" and folder
            // "parakeet-eou-streaming/160ms".
            s.remotePath = std::string(kOwner) + name.substr(0, name.find('/'));
            if (row.subPath != nullptr) s.subPath = row.subPath;
            // An explicit folder wins; otherwise "kokoro-82m-coreml" would become "kokoro-82m"
            // rather than "kokoro".
            s.folderName = row.explicitFolder != nullptr ? std::string(row.explicitFolder) : withoutCoremlSuffix(name);
            built.push_back(std::move(s));
        }
        return built;
    }();
    return table;
}

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<Repo>(rawValue);
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static const std::array<Repo, caseCount> cases = [] {
        // Repo has no default constructor, so the array is filled with 32 placeholders and then
        // overwritten; the count must match caseCount.
        std::array<Repo, caseCount> built{vad, vad, vad, vad, vad, vad, vad, vad, vad, vad, vad,
                                          vad, vad, vad, vad, vad, vad, vad, vad, vad, vad, vad,
                                          vad, vad, vad, vad, vad, vad, vad, vad, vad, vad};
        for (std::size_t i = 0; i < caseCount; ++i) built[i] = Repo(kRows[i].value);
        return built;
    }();
    return cases;
}

// Indexing by value_ depends on the row order checked above.
const std::string& Repo::name() const { return strings()[value_].name; }
const std::string& Repo::rawValue() const { return strings()[value_].rawValue; }
const std::string& Repo::remotePath() const { return strings()[value_].remotePath; }
const std::optional<std::string>& Repo::subPath() const { return strings()[value_].subPath; }
const std::string& Repo::folderName() const { return strings()[value_].folderName; }

}  // namespace sonalith
