/*
 * Checks the PocketTTS constants loader on files written into a temporary pack. load() reads the
 * fixed embeddings and the tokenizer from constants_bin, and loadVoice() reads safetensors voice
 * snapshots by cleaned voice name. Each test starts from a pack that loads, breaks one file, and
 * checks the kind, payload and sizes of the resulting LoadError. A renamed field or a reordered
 * check therefore shows up as a changed payload.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Support/PocketTtsFiles.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::floatBytes;
using testsupport::SafetensorsEntry;
using testsupport::safetensorsBytes;
using testsupport::writeFile;
using LoadError = PocketTtsConstantsLoader::LoadError;
using LoadErrorKind = LoadError::Kind;

// Values run start, start + 1 and so on, so any misplaced element changes the result.
std::vector<float> ramp(size_t count, float start) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
    return values;
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // Writes the smallest pack that loads: 32 bos floats, a table of three 1024-wide rows and a
    // two-piece tokenizer. The optional bos_before_voice file is left out.
    PocketTtsConstantsLoaderTest() {
        writeFile(constants() / "bos_emb.bin", floatBytes(ramp(32, 1)));
        writeFile(constants() / "text_embed_table.bin", floatBytes(ramp(3 * 1024, 0)));
        writeFile(constants() / "tokenizer.model", testsupport::sentencePieceModelBytes({{"\u2581", -1}, {"a", -1}}));
    }
    fs::path constants() const { return directory.path() / "constants_bin"; }

    // Returns the error load() throws. If the pack loads instead, the test is marked failed and a
    // placeholder error is returned, so the caller's checks still run.
    LoadError loadError() {
        try {
            PocketTtsConstantsLoader::load(directory.path());
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "loaded";
        return LoadError::malformed("none");
    }

    testsupport::TemporaryDirectory directory;
};

TEST_F(PocketTtsConstantsLoaderTest, loadsThePackAndIgnoresTrailingBytes) {
    // The three extra bytes are less than one float and are dropped: 131 bytes read as 32 floats.
    writeFile(constants() / "bos_emb.bin", floatBytes(ramp(32, 1)) + "xyz");
    const PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(directory.path());
    EXPECT_EQ(bundle.bosEmbedding, ramp(32, 1));
    EXPECT_EQ(bundle.textEmbedTable.size(), 3u * 1024);
    EXPECT_EQ(bundle.tokenizer->pieces().size(), 2u);
    // bos_before_voice is optional: while absent it stays empty, and once written its 1024 floats
    // are returned.
    EXPECT_FALSE(bundle.bosBeforeVoice.has_value());
    writeFile(constants() / "bos_before_voice.bin", floatBytes(ramp(1024, 7)));
    EXPECT_EQ(PocketTtsConstantsLoader::load(directory.path()).bosBeforeVoice, ramp(1024, 7));
}

// expected and actual count floats, not bytes.
struct SizeCase {
    const char* name;
    const char* file;
    size_t bytes;
    std::string payload;
    int64_t expected;
    int64_t actual;
};

class PocketTtsConstantsSizeTest : public PocketTtsConstantsLoaderTest,
                                   public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PocketTtsConstantsSizeTest, refusesAWrongSize) {
    writeFile(constants() / GetParam().file, std::string(GetParam().bytes, '\0'));
    const LoadError error = loadError();
    EXPECT_EQ(error.kind, LoadErrorKind::invalidSize);
    EXPECT_EQ(error.payload, GetParam().payload);
    EXPECT_EQ(error.expected, GetParam().expected);
    EXPECT_EQ(error.actual, GetParam().actual);
}

// bos_emb must hold exactly 32 floats, so 132 bytes (33 floats) fail while the 131 bytes above
// pass. The table needs at least one 1024-float row and whole rows only, so 4100 bytes (1025
// floats) are reported against 1024. bos_before_voice needs exactly 1024 floats, and 4092 bytes
// give 1023.
INSTANTIATE_TEST_SUITE_P(
    Files, PocketTtsConstantsSizeTest,
    ::testing::Values(SizeCase{"bosEmbeddingOneTooMany", "bos_emb.bin", 132, "bos_emb", 32, 33},
                      SizeCase{"emptyTable", "text_embed_table.bin", 0, "text_embed_table", 1024, 0},
                      SizeCase{"tableNotWholeRows", "text_embed_table.bin", 4100, "text_embed_table", 1024, 1025},
                      SizeCase{"bosBeforeVoiceShort", "bos_before_voice.bin", 4092, "bos_before_voice", 1024, 1023}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PocketTtsConstantsLoaderTest, namesTheMissingFileAndWrapsTokenizerErrors) {
    fs::remove(constants() / "tokenizer.model");
    // The missing-file message names the file with its extension.
    EXPECT_EQ(std::string(loadError().what()), "PocketTTS language pack file not found: tokenizer.model");
    writeFile(constants() / "tokenizer.model", "\x0a\x05" "ab");
    // Bytes that stop inside a field give tokenizerLoadFailed, with the parser's case name as the
    // payload.
    const LoadError broken = loadError();
    EXPECT_EQ(broken.kind, LoadErrorKind::tokenizerLoadFailed);
    EXPECT_EQ(broken.payload, "unexpectedEnd");
    // The tokenizer is still broken, yet removing bos_emb turns the error into fileNotFound for
    // bos_emb, so its absence is reported ahead of the tokenizer fault. The payload drops the .bin
    // extension.
    fs::remove(constants() / "bos_emb.bin");
    EXPECT_EQ(loadError().kind, LoadErrorKind::fileNotFound);
    EXPECT_EQ(loadError().payload, "bos_emb");
}

// A damaged tokenizer.model is refused with a sentence that names the file and what is wrong
// with it, not with the parse error's bare case name.
struct TokenizerCase {
    const char* name;
    std::string bytes;
    std::string message;
};

class PocketTtsTokenizerFileTest : public PocketTtsConstantsLoaderTest,
                                   public ::testing::WithParamInterface<TokenizerCase> {};

// The sentence comes from what(), while the payload keeps the parser's bare case name.
TEST_P(PocketTtsTokenizerFileTest, saysWhatIsWrongWithTheFile) {
    writeFile(constants() / "tokenizer.model", GetParam().bytes);
    const LoadError error = loadError();
    EXPECT_EQ(error.kind, LoadErrorKind::tokenizerLoadFailed);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

// Each byte string triggers the parse error named in parentheses at the end of its message.
INSTANTIATE_TEST_SUITE_P(
    Damaged, PocketTtsTokenizerFileTest,
    ::testing::Values(
        TokenizerCase{"cutShort", std::string("\x0a\x05" "ab"),
                      "tokenizer.model is not a SentencePiece model: it ends inside a field (unexpectedEnd)"},
        TokenizerCase{"groupField", std::string("\x0b"),
                      "tokenizer.model is not a SentencePiece model: it holds a group, an unknown wire type or a "
                      "varint longer than 64 bits (invalidData)"},
        TokenizerCase{"pieceNotUtf8", std::string("\x0a\x03\x0a\x01\xff"),
                      "tokenizer.model is not a SentencePiece model: a piece's text is not UTF-8 (invalidUtf8)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Encodes layer and position in the value: layer 1, index 5 gives 100005, which a float holds
// exactly.
float layerPattern(int64_t layer, int64_t index) { return static_cast<float>(layer * 100000 + index); }

TEST_F(PocketTtsConstantsLoaderTest, readsAVoiceSnapshotUnderItsCleanedName) {
    writeFile(constants() / "alba.safetensors", testsupport::voiceSafetensorsBytes(2, 3, 7, layerPattern));
    // "../al-ba" is cleaned to alba: the dots, slash and hyphen are dropped, and alba.safetensors
    // is read from constants_bin.
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("../al-ba", directory.path());
    // A snapshot voice carries no audio prompt; its state comes from the cache instead.
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot.has_value());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
    // Each layer holds 2 × 3 × 1024 = 6144 floats for a sequence length of 3.
    EXPECT_EQ(voice.cacheSnapshot->layers[1].cache.size(), 2u * 3 * 1024);
    EXPECT_EQ(voice.cacheSnapshot->layers[1].cache[5], layerPattern(1, 5));
    // The offset comes from the layer's I64 offset entry, 7 here.
    EXPECT_EQ(voice.cacheSnapshot->layers[1].offset, 7);
}

TEST_F(PocketTtsConstantsLoaderTest, refusesVoiceNamesWithoutLettersAndMissingFiles) {
    try {
        // A name with no letters is refused as invalid, not reported as a missing file.
        PocketTtsConstantsLoader::loadVoice("--", directory.path());
        FAIL();
    } catch (const LoadError& error) {
        EXPECT_EQ(error.payload, "invalid voice name: --");
    }
    try {
        PocketTtsConstantsLoader::loadVoice("marius", directory.path());
        FAIL();
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind, LoadErrorKind::fileNotFound);
        EXPECT_EQ(error.payload, "marius.safetensors");
    }
    // Letters, including ë, digits and underscores stay; the space and the dot are dropped.
    EXPECT_EQ(PocketTtsConstantsLoader::voiceLabel("Zoë_2 x.y"), "Zoë_2xy");
}

std::string int64Bytes(int64_t value) {
    // Copies the value in the machine's own byte order.
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// A cache tensor named as the loader looks for it and shaped [2, 1, seqLen, 16, 64]. Its zero data
// is sized at 4 bytes per value for F32 and 2 bytes for any other dtype; 16 × 64 gives the 1024 in
// the size.
SafetensorsEntry cacheEntry(const std::string& layer, int64_t seqLen, const std::string& dtype = "F32") {
    return {"transformer.layers." + layer + ".self_attn/cache", dtype, {2, 1, seqLen, 16, 64},
            std::string(static_cast<size_t>(2 * seqLen * 1024 * (dtype == "F32" ? 4 : 2)), '\0')};
}

// An I64 offset of shape [1] holding 1.
SafetensorsEntry offsetEntry(const std::string& layer) {
    return {"transformer.layers." + layer + ".self_attn/offset", "I64", {1}, int64Bytes(1)};
}

// Prefixes the JSON with its length as 8 little-endian bytes, with no tensor data after it.
std::string header(const std::string& json) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((json.size() >> (8 * i)) & 0xFF);
    return bytes + json;
}

// expected and actual are compared only when the error kind is invalidSize.
struct VoiceSnapshotCase {
    const char* name;
    std::string bytes;
    LoadErrorKind kind;
    std::string payload;
    int64_t expected = 0;
    int64_t actual = 0;
};

class PocketTtsVoiceFileTest : public PocketTtsConstantsLoaderTest, public ::testing::WithParamInterface<VoiceSnapshotCase> {};

TEST_P(PocketTtsVoiceFileTest, refusesTheFileWithItsMessage) {
    writeFile(constants() / "v.safetensors", GetParam().bytes);
    try {
        PocketTtsConstantsLoader::loadVoice("v", directory.path());
        FAIL() << "loaded";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
        EXPECT_EQ(error.payload, GetParam().payload);
        // Only size errors carry numbers. noCaches reports 1 wanted against 0 found, and gapAtZero
        // reports layer 0 wanted against layer 1 found.
        if (error.kind == LoadErrorKind::invalidSize) {
            EXPECT_EQ(error.expected, GetParam().expected);
            EXPECT_EQ(error.actual, GetParam().actual);
        }
    }
}

// In overflowsFile the 54-byte header makes the file 8 + 54 + 2 = 64 bytes, while the tensor would
// end at 8 + 54 + 4 = 66. In offsetSumWraps the file is 98 bytes, and the end 8 + 90 +
// 9223372036854775807, which exceeds Int64, is reported as INT64_MAX. headerLengthPastInt64 reads
// 2^64 − 1 from eight 0xFF bytes against a 10-byte file. tooSmall is 7 bytes against the 8-byte
// length prefix.
INSTANTIATE_TEST_SUITE_P(
    Files, PocketTtsVoiceFileTest,
    ::testing::Values(
        VoiceSnapshotCase{"tooSmall", "1234567", LoadErrorKind::invalidSize, "v.safetensors: too small", 8, 7},
        VoiceSnapshotCase{"headerLengthPastInt64", std::string(8, '\xFF') + "{}", LoadErrorKind::invalidSize,
                  "v.safetensors: header length 18446744073709551615 exceeds Int.max", INT64_MAX, 10},
        VoiceSnapshotCase{"headerOverflow", int64Bytes(100) + "{}", LoadErrorKind::invalidSize, "v.safetensors: header overflow", 10, 100},
        VoiceSnapshotCase{"notAnObject", header("[1]"), LoadErrorKind::malformed, "v.safetensors: header is not a JSON object"},
        VoiceSnapshotCase{"entryWithoutOffsets", header(R"({"t":{"dtype":"F32","shape":[1]}})"), LoadErrorKind::malformed,
                  "v.safetensors: malformed entry 't'"},
        VoiceSnapshotCase{"badShape", header(R"({"t":{"dtype":"F32","shape":["a"],"data_offsets":[0,0]}})"), LoadErrorKind::malformed,
                  "v.safetensors: bad shape for 't'"},
        VoiceSnapshotCase{"entryNameHoldsATerminalEscape", header(R"({"t\u001b[2J":{"dtype":"F32","shape":[1]}})"),
                  LoadErrorKind::malformed, "v.safetensors: malformed entry 't\\x1B[2J'"},
        VoiceSnapshotCase{"badOffsets", header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,"x"]}})"),
                  LoadErrorKind::malformed, "v.safetensors: bad offsets for 't'"},
        VoiceSnapshotCase{"negativeSpan", header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[10,4]}})"),
                  LoadErrorKind::invalidSize, "v.safetensors: negative span for 't'", 10, 4},
        VoiceSnapshotCase{"overflowsFile", header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})") + "12",
                  LoadErrorKind::invalidSize, "v.safetensors: tensor 't' overflows file", 64, 66},
        VoiceSnapshotCase{"offsetSumWraps",
                  header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[9223372036854775800,9223372036854775807]}})"),
                  LoadErrorKind::invalidSize, "v.safetensors: tensor 't' overflows file", 98, INT64_MAX},
        VoiceSnapshotCase{"noCaches", safetensorsBytes({{"other", "F32", {1}, std::string(4, '\0')}}), LoadErrorKind::invalidSize,
                  "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
        VoiceSnapshotCase{"offsetMissing", safetensorsBytes({cacheEntry("0", 1), offsetEntry("0"), cacheEntry("1", 1)}),
                  LoadErrorKind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
        VoiceSnapshotCase{"gapAtZero", safetensorsBytes({cacheEntry("1", 1), offsetEntry("1")}), LoadErrorKind::invalidSize,
                  "v.safetensors: layer indices not contiguous (gap at 0)", 0, 1},
        VoiceSnapshotCase{"shapeMismatch",
                  safetensorsBytes({cacheEntry("0", 100), offsetEntry("0"), cacheEntry("1", 99), offsetEntry("1")}),
                  LoadErrorKind::malformed,
                  "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 99, 16, 64] vs [2, 1, 100, 16, 64])"},
        VoiceSnapshotCase{"halfFloatCache", safetensorsBytes({cacheEntry("0", 1, "F16"), offsetEntry("0")}), LoadErrorKind::malformed,
                  "v.safetensors: layer 0 cache dtype F16 (want F32)"},
        VoiceSnapshotCase{"shortOffset",
                  safetensorsBytes({cacheEntry("0", 1), {"transformer.layers.0.self_attn/offset", "I64", {1}, "1234"}}),
                  LoadErrorKind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I64)"},
        VoiceSnapshotCase{"unexpectedCacheShape",
                  safetensorsBytes({{"transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 8, 64}, ""},
                                    offsetEntry("0")}),
                  LoadErrorKind::malformed, "v.safetensors: unexpected cache shape [2, 1, 4, 8, 64]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PocketTtsConstantsLoaderTest, headerParseFailureCarriesTheParserText) {
    writeFile(constants() / "v.safetensors", header(""));
    try {
        PocketTtsConstantsLoader::loadVoice("v", directory.path());
        FAIL();
    } catch (const LoadError& error) {
        // The rest of the payload is the JSON parser's own text, so only the prefix is checked:
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(error.payload.rfind("v.safetensors: header JSON parse failed: ", 0), 0u) << error.payload;
    }
}

TEST_F(PocketTtsConstantsLoaderTest, ignoresMetadataForeignEntriesAndOddNames) {
    // Only layer 0's cache and offset count. The layer named x, the cache_extra suffix and the
    // bare layers.5 entry do not match the pattern and are passed over.
    const std::string bytes = safetensorsBytes({cacheEntry("0", 0), offsetEntry("0"),
                                                {"transformer.layers.x.self_attn/cache", "F32", {1}, ""},
                                                {"transformer.layers.0.self_attn/cache_extra", "F32", {1}, ""},
                                                {"transformer.layers.5", "F32", {1}, ""}});
    // A member whose value is a number is skipped; [0, 0] spans give empty tensors.
    std::string patched = bytes;
    const std::string json = "\"__metadata__\":{\"format\":\"pt\"}";
    // The helper's header must hold this metadata member; the assertion stops the test if it does
    // not.
    const size_t at = patched.find(json);
    ASSERT_NE(at, std::string::npos);
    patched.replace(at, json.size(), "\"__metadata__\":{\"format\":\"pt\"},\"n\":5");
    // Keep the header length right after the edit.
    uint64_t length = 0;
    std::memcpy(&length, patched.data(), 8);
    // The new text is longer by the 6 bytes of ,"n":5.
    length += 6;
    std::memcpy(patched.data(), &length, 8);
    writeFile(constants() / "v.safetensors", patched);
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("v", directory.path());
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 1u);
    // A sequence length of 0 is accepted and gives an empty cache.
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 0);
    EXPECT_TRUE(voice.cacheSnapshot->layers[0].cache.empty());
}

}  // namespace
}  // namespace sonalith
