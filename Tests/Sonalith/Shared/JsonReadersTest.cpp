// Every reader of a JSON file refuses a document nested past the shared limit with its own
// family's decoding error, even when the deep value sits under a key it never reads.
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Support/DeepJson.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <stdexcept>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// The message of the `Error` that `read` ends in; any other exception fails the test.
template <typename Error>
std::string failureOf(const std::function<void()>& read) {
    // Only Error is caught; any other exception leaves this function and fails the test.
    try {
        read();
    } catch (const Error& error) {
        return error.what();
    }
    // Returned when read ends normally, so a reader that accepts the document fails the comparison
    // with a readable value.
    return "(no error)";
}

// One kind of JSON file: where it goes in a folder, and the reader's failure on `text` there.
struct JsonFileKind {
    const char* name;
    const char* fileName;
    // Called with the folder holding the written file and with the same text. Readers that parse
    // text use the text, and readers that load from disk use the folder.
    std::function<std::string(const fs::path& folder, const std::string& text)> failure;
    std::string message;  // "<folder>" stands for the folder the file is in
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JsonFileKind& kind, std::ostream* os) { *os << kind.name; }

// Replaces only the first "<folder>", and each expected message holds at most one.
std::string inFolder(std::string message, const fs::path& folder) {
    const std::string placeholder = "<folder>";
    if (const size_t at = message.find(placeholder); at != std::string::npos) message.replace(at, placeholder.size(), folder.string());
    return message;
}

class JsonReadersDepthTest : public ::testing::TestWithParam<JsonFileKind> {
protected:
    testsupport::TemporaryDirectory folder_;
};

TEST_P(JsonReadersDepthTest, stackBreakingNestingEndsInTheFamilysError) {
    // The depth comes from testsupport::stackBreakingDepth, and the file on disk and the text
    // passed to failure are the same bytes.
    const std::string text = testsupport::deeplyNestedUnderIgnoredKey(testsupport::stackBreakingDepth, "\"x\": 1");
    testsupport::writeFile(folder_.path() / GetParam().fileName, text);
    EXPECT_EQ(GetParam().failure(folder_.path(), text), inFolder(GetParam().message, folder_.path()));
}

// The JSON library's own text for a depth refusal at the shared limit of 512, with its exception
// prefix. It is expected from the performance metrics reader, which passes it on whole.
const std::string tooDeepText = "[json.exception.parse_error.101] parse error: nested deeper than 512 levels";

INSTANTIATE_TEST_SUITE_P(
    Kinds, JsonReadersDepthTest,
    ::testing::Values(
        JsonFileKind{"performanceMetrics", "metrics.json",
                     [](const fs::path&, const std::string& text) {
                         // Parses the text in memory, so no file path appears in the message.
                         return failureOf<ASRPerformanceMetricsError>([&] { (void)ASRPerformanceMetrics::fromJson(text); });
                     },
                     "performance metrics are not valid JSON: " + tooDeepText},
        JsonFileKind{"parakeetVocabulary", "vocab.json",
                     [](const fs::path& folder, const std::string&) {
                         // The version folder must exist before the rename moves the written
                         // vocab.json into it under the v2 vocabulary file name.
                         fs::create_directories(AsrModels::versionFolder(folder, AsrModelVersion::v2));
                         fs::rename(folder / "vocab.json", AsrModels::versionFolder(folder, AsrModelVersion::v2) /
                                                               AsrModelFiles::vocabularyFile(AsrModelVersion::v2));
                         // This reader gives a fixed message without the parser's detail.
                         return failureOf<AsrModelsError>([&] { (void)AsrModels::loadVocabulary(folder, AsrModelVersion::v2); });
                     },
                     "Failed to load ASR models: Vocabulary parsing failed"},
        JsonFileKind{"ctcVocabulary", "vocab.json",
                     [](const fs::path& folder, const std::string&) {
                         // The CTC reader names the file in its message but drops the parser's
                         // text.
                         return failureOf<AsrModelsError>([&] { (void)CtcModels::loadVocabulary(folder); });
                     },
                     "Failed to load ASR models: CTC vocabulary <folder>/vocab.json is not valid JSON"},
        JsonFileKind{"bpeTokenizer", "tokenizer.json",
                     [](const fs::path& folder, const std::string&) {
                         return failureOf<BpeTokenizerError>([&] { (void)BpeTokenizer::load(folder); });
                     },
                     "Invalid JSON: the file is not valid JSON"},
        JsonFileKind{"streamingVocabulary", "vocab.json",
                     [](const fs::path& folder, const std::string&) {
                         // Constructing the tokenizer reads the vocabulary. Its message keeps the
                         // parser's detail without the library's prefix.
                         return failureOf<TokenizerError>([&] { (void)Tokenizer(folder / "vocab.json"); });
                     },
                     "Vocabulary \"<folder>/vocab.json\" is not valid JSON: parse error: nested deeper than 512 levels"},
        JsonFileKind{"nemotronMetadata", "metadata.json",
                     [](const fs::path& folder, const std::string&) {
                         // The metadata reader wraps JsonFileError's full message in two ASRError
                         // prefixes.
                         return failureOf<ASRError>([&] { (void)NemotronStreamingConfig::fromFile(folder / "metadata.json"); });
                     },
                     "ASR processing failed: Invalid metadata.json: cannot read JSON file \"<folder>/metadata.json\": "
                     "parse error: nested deeper than 512 levels"},
        JsonFileKind{"nemotronMultilingualMetadata", "metadata.json",
                     [](const fs::path& folder, const std::string&) {
                         // The multilingual config lets JsonFileError through unwrapped.
                         return failureOf<JsonFileError>(
                             [&] { (void)NemotronMultilingualStreamingConfig::fromFile(folder / "metadata.json"); });
                     },
                     "cannot read JSON file \"<folder>/metadata.json\": parse error: nested deeper than 512 levels"},
        JsonFileKind{"customVocabulary", "vocabulary.json",
                     [](const fs::path&, const std::string& text) {
                         // The name given to fromJson appears in the message, while the text
                         // itself is parsed from memory.
                         return failureOf<CustomVocabularyError>(
                             [&] { (void)CustomVocabularyConfig::fromJson(text, "vocabulary.json"); });
                     },
                     "Malformed vocabulary file vocabulary.json: not valid JSON"},
        JsonFileKind{"lseendConfig", "config.json",
                     [](const fs::path&, const std::string& text) {
                         // The LS-EEND decoder reports the deep document as not a JSON object.
                         return failureOf<LSEENDError>([&] { (void)LSEENDMetadata::decode(text); });
                     },
                     "LS-EEND config is not a JSON object"},
        JsonFileKind{"supertonicConfig", "tts.json",
                     [](const fs::path&, const std::string& text) {
                         // Both Supertonic readers throw std::invalid_argument with the same short
                         // text.
                         return failureOf<std::invalid_argument>([&] { (void)Supertonic3Config::fromJson(text); });
                     },
                     "not valid JSON"},
        JsonFileKind{"supertonicVoiceStyle", "voice.json",
                     [](const fs::path&, const std::string& text) {
                         return failureOf<std::invalid_argument>([&] { (void)Supertonic3VoiceStyleData::fromJson(text); });
                     },
                     "not valid JSON"},
        JsonFileKind{"kokoroVocabulary", "vocab.json",
                     [](const fs::path& folder, const std::string&) {
                         // Loading the vocabulary lets JsonFileError through unchanged.
                         return failureOf<JsonFileError>([&] { (void)KokoroAneVocab::load(folder / "vocab.json"); });
                     },
                     "cannot read JSON file \"<folder>/vocab.json\": parse error: nested deeper than 512 levels"},
        JsonFileKind{"lexiconCache", LexiconAssetCache::fileName,
                     [](const fs::path& folder, const std::string&) {
                         // The file sits under the cache's own file name. ensureLoaded puts the
                         // parser's detail in parentheses behind two prefixes.
                         return failureOf<TTSError>([&] { LexiconAssetCache().ensureLoaded(folder, {"a"}); });
                     },
                     "Processing failed: Failed to load lexicon cache: the file is not valid JSON (parse error: nested "
                     "deeper than 512 levels)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A number past a double's range and bytes that are not UTF-8 are reported with the file they
// are in, not as the JSON library's bare text.
struct UnreadableValueCase {
    const char* name;
    std::string text;
    std::string detail;
};

void PrintTo(const UnreadableValueCase& value, std::ostream* os) { *os << value.name; }

class JsonReadersValueTest : public ::testing::TestWithParam<UnreadableValueCase> {
protected:
    testsupport::TemporaryDirectory folder_;
};

TEST_P(JsonReadersValueTest, theErrorNamesTheFile) {
    const auto messageFor = [&](const fs::path& file) {
        // Each reader's message must name the file it was given.
        return "cannot read JSON file \"" + file.string() + "\": " + GetParam().detail;
    };
    testsupport::writeFile(folder_.path() / "vocab.json", GetParam().text);
    // Both readers here pass JsonFileError through, so the shared reader's message reaches the
    // caller unchanged.
    EXPECT_THAT([&] { (void)KokoroAneVocab::load(folder_.path() / "vocab.json"); },
                ::testing::ThrowsMessage<JsonFileError>(::testing::StrEq(messageFor(folder_.path() / "vocab.json"))));
    testsupport::writeFile(folder_.path() / "metadata.json", GetParam().text);
    EXPECT_THAT([&] { (void)NemotronMultilingualStreamingConfig::fromFile(folder_.path() / "metadata.json"); },
                ::testing::ThrowsMessage<JsonFileError>(::testing::StrEq(messageFor(folder_.path() / "metadata.json"))));
}

// The overflow detail is the one the shared reader gives. For the bad UTF-8, the parser's line,
// column and last-read bytes are passed on, escaped as printable text.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonReadersValueTest,
    ::testing::Values(UnreadableValueCase{"numberOutOfRange", R"({"a": 1e400})", "number overflow parsing '1e400'"},
                      UnreadableValueCase{"invalidUtf8", "{\"a\": \"\xc3\x28\"}",
                                          "parse error at line 1, column 9: syntax error while parsing value - invalid "
                                          "string: ill-formed UTF-8 byte; last read: '\"\\xC3('"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
