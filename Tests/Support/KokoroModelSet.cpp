/*
 * Writes tiny Kokoro-format stage bundles whose outputs are simple, predictable functions of the
 * token ids, together with vocabularies, voice packs and the folder layouts of the registry and of
 * a local models folder. Albert multiplies the ids by the mask, PostAlbert scales them into
 * durations and passes them on as d and t_en, Alignment repeats each token's value for its frames,
 * Prosody, Noise and Vocoder add style values while the terms they share cancel, and Tail repeats
 * each frame value as samples and scales it. kokoroExpectedFrames and kokoroExpectedAudio
 * recompute that chain, with its fp16 rounding, for comparison with what the code under test
 * produces.
 */
#include "Support/KokoroModelSet.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Support/G2PModelSet.hpp"
#include "Support/MandarinAssetSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOpen = -1;
constexpr int64_t kStyle = 128;

void allowTokens(ModelBundleBuilder& builder, const std::string& name) {
    // Declares the ranges {1, 1} and {2, 512} for the two dimensions of the token input.
    builder.inputRange(name, {{1, 1}, {2, 512}});
}

void writeAlbert(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("input_ids", "int32", {1, kOpen}).input("attention_mask", "int32", {1, kOpen});
    allowTokens(b, "input_ids");
    allowTokens(b, "attention_mask");
    // bert_dur is id × mask in fp16, shaped [1, n, 1], so each token carries its own id as its
    // value.
    b.op("cast", {{"x", "input_ids"}, {"dtype", b.string("fp16")}}, {{"ids_h", "fp16", {1, kOpen}}})
        .op("cast", {{"x", "attention_mask"}, {"dtype", b.string("fp16")}}, {{"mask_h", "fp16", {1, kOpen}}})
        .op("mul", {{"x", "ids_h"}, {"y", "mask_h"}}, {{"masked", "fp16", {1, kOpen}}})
        .op("expand_dims", {{"x", "masked"}, {"axes", b.ints({2})}}, {{"bert_dur", "fp16", {1, kOpen, 1}}})
        .output("bert_dur");
    b.write(folder / "KokoroAlbert.mlmodelc");
}

void writePostAlbert(const fs::path& folder, const KokoroSetOptions& options) {
    ModelBundleBuilder b;
    b.input("bert_dur", "fp16", {1, kOpen, 1})
        .input("input_ids", "int32", {1, kOpen})
        .input("style_s", "fp16", {1, kStyle})
        .input("speed", "fp16", {1})
        .input("attention_mask", "int32", {1, kOpen});
    allowTokens(b, "input_ids");
    allowTokens(b, "attention_mask");
    // duration = id × (1 / kKokoroFramesPerIdDivisor) / speed, with each step done in fp16. d and
    // t_en are bert_dur unchanged and transposed.
    b.op("reshape", {{"x", "bert_dur"}, {"shape", b.ints({1, -1})}}, {{"ids_row", "fp16", {1, kOpen}}})
        .op("mul", {{"x", "ids_row"}, {"y", b.floatScalar(1.0f / kKokoroFramesPerIdDivisor, "fp16")}},
            {{"scaled", "fp16", {1, kOpen}}})
        .op("real_div", {{"x", "scaled"}, {"y", "speed"}}, {{"duration", "fp16", {1, kOpen}}})
        .op("identity", {{"x", "bert_dur"}}, {{"d", "fp16", {1, kOpen, 1}}})
        .op("transpose", {{"x", "bert_dur"}, {"perm", b.ints({0, 2, 1})}}, {{"t_en", "fp16", {1, 1, kOpen}}})
        .output("duration");
    // With postAlbertWithoutD the bundle lacks the d output.
    if (!options.postAlbertWithoutD) b.output("d");
    b.output("t_en");
    b.write(folder / "KokoroPostAlbert.mlmodelc");
}

// Frame f belongs to the token whose running end is the first one above f.
void writeAlignment(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("pred_dur", "int32", {1, kOpen}).input("d", "fp16", {1, kOpen, 1}).input("t_en", "fp16", {1, 1, kOpen});
    // Running ends are counted for each frame: with pred_dur [2, 1, 3] the ends are [2, 3, 6],
    // there are 6 frames, and counting ends ≤ f maps frames 0 to 5 to tokens [0, 0, 1, 2, 2, 2].
    // Both en and asr are gathered with those indices.
    b.op("cumsum", {{"x", "pred_dur"}, {"axis", b.intScalar(1)}}, {{"ends", "int32", {1, kOpen}}})
        .op("reduce_sum", {{"x", "pred_dur"}, {"axes", b.ints({0, 1})}, {"keep_dims", b.boolScalar(false)}},
            {{"total", "int32", {}}})
        .op("range_1d", {{"start", b.intScalar(0)}, {"end", "total"}, {"step", b.intScalar(1)}},
            {{"frames", "int32", {kOpen}}})
        .op("expand_dims", {{"x", "frames"}, {"axes", b.ints({1})}}, {{"frame_column", "int32", {kOpen, 1}}})
        .op("greater_equal", {{"x", "frame_column"}, {"y", "ends"}}, {{"passed", "bool", {kOpen, kOpen}}})
        .op("cast", {{"x", "passed"}, {"dtype", b.string("int32")}}, {{"passed_count", "int32", {kOpen, kOpen}}})
        .op("reduce_sum", {{"x", "passed_count"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}},
            {{"token_of_frame", "int32", {kOpen}}})
        .op("gather", {{"x", "t_en"}, {"indices", "token_of_frame"}, {"axis", b.intScalar(2)}},
            {{"en", "fp16", {1, 1, kOpen}}})
        .op("gather", {{"x", "d"}, {"indices", "token_of_frame"}, {"axis", b.intScalar(1)}},
            {{"asr", "fp16", {1, kOpen, 1}}})
        .output("en")
        .output("asr");
    b.write(folder / "KokoroAlignment.mlmodelc");
}

void writeProsody(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("en", "fp16", {1, 1, kOpen}).input("style_s", "fp16", {1, kStyle});
    // F0 = en + the first style_s value, and N = en.
    b.op("reshape", {{"x", "en"}, {"shape", b.ints({1, -1})}}, {{"en_row", "fp16", {1, kOpen}}})
        .op("slice_by_index", {{"x", "style_s"}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}},
            {{"s0", "fp16", {1, 1}}})
        .op("add", {{"x", "en_row"}, {"y", "s0"}}, {{"F0", "fp16", {1, kOpen}}})
        .op("identity", {{"x", "en_row"}}, {{"N", "fp16", {1, kOpen}}})
        .output("F0")
        .output("N");
    b.write(folder / "KokoroProsody.mlmodelc");
}

void writeNoise(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("F0_curve", "fp32", {1, kOpen}).input("style_timbre", "fp32", {1, kStyle});
    // x_source_0 = F0_curve + 2 × the first timbre value, and x_source_1 = F0_curve. These inputs
    // are fp32, while the other stages use fp16.
    b.op("slice_by_index", {{"x", "style_timbre"}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}},
         {{"t0", "fp32", {1, 1}}})
        .op("mul", {{"x", "t0"}, {"y", b.floatScalar(2.0f)}}, {{"t2", "fp32", {1, 1}}})
        .op("add", {{"x", "F0_curve"}, {"y", "t2"}}, {{"x_source_0", "fp32", {1, kOpen}}})
        .op("identity", {{"x", "F0_curve"}}, {{"x_source_1", "fp32", {1, kOpen}}})
        .output("x_source_0")
        .output("x_source_1");
    b.write(folder / "KokoroNoise_v2.mlmodelc");
}

void writeVocoder(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("asr", "fp16", {1, kOpen, 1})
        .input("F0_curve", "fp16", {1, kOpen})
        .input("N_pred", "fp16", {1, kOpen})
        .input("x_source_0", "fp16", {1, kOpen})
        .input("x_source_1", "fp16", {1, kOpen})
        .input("style_timbre", "fp16", {1, kStyle});
    // N_pred and asr both hold the per-frame token values, so their difference is zero, and x_pre
    // = en + s0 + 2·t0. kokoroExpectedAudio takes that sum to be id + row.
    b.op("reshape", {{"x", "asr"}, {"shape", b.ints({1, -1})}}, {{"asr_row", "fp16", {1, kOpen}}})
        .op("sub", {{"x", "N_pred"}, {"y", "asr_row"}}, {{"zero", "fp16", {1, kOpen}}})
        .op("add", {{"x", "x_source_0"}, {"y", "zero"}}, {{"x_pre", "fp16", {1, kOpen}}})
        .output("x_pre");
    b.write(folder / "KokoroVocoder.mlmodelc");
}

void writeTail(const fs::path& folder, const KokoroSetOptions& options) {
    ModelBundleBuilder b;
    b.input("x_pre", "fp32", {1, kOpen});
    // Each frame value is tiled samplesPerFrame times and flattened: x_pre [5, 7] with 3 samples
    // per frame becomes [5, 5, 5, 7, 7, 7], each then multiplied by audioScale.
    b.op("reshape", {{"x", "x_pre"}, {"shape", b.ints({1, -1, 1})}}, {{"column", "fp32", {1, kOpen, 1}}})
        .op("tile", {{"x", "column"}, {"reps", b.ints({1, 1, options.samplesPerFrame})}},
            {{"repeated", "fp32", {1, kOpen, options.samplesPerFrame}}})
        .op("reshape", {{"x", "repeated"}, {"shape", b.ints({1, -1})}}, {{"flat", "fp32", {1, kOpen}}})
        .op("mul", {{"x", "flat"}, {"y", b.floatScalar(options.audioScale)}}, {{"audio", "fp32", {1, kOpen}}})
        .output("audio");
    b.write(folder / "KokoroTail.mlmodelc");
}

std::string lexiconJson() {
    // Words map to lists of phoneme symbols. "lower" holds lower-case entries, and "caseSensitive"
    // holds the single capital letters.
    const nlohmann::json lexicon = {
        {"lower",
         {{"hello", {"h", "ə", "l", "ˈ", "o", "ʊ"}},
          {"world", {"w", "ˈ", "ɜ", "ː", "l", "d"}},
          {"forty", {"f", "ˈ", "ɔ", "ɹ", "t", "i"}},
          {"two", {"t", "ˈ", "u"}}}},
        {"caseSensitive", {{"A", {"ˈ", "e", "ɪ"}}, {"I", {"ˈ", "a", "ɪ"}}, {"U", {"j", "ˈ", "u"}}, {"S", {"ˈ", "ɛ", "s"}}}},
    };
    return lexicon.dump();
}

}  // namespace

const std::map<std::string, int32_t>& kokoroTinyVocab() {
    // Built once, on the first call. Ids follow list order from 1, so ";" is 1 and the 63 symbols
    // end at 63.
    static const std::map<std::string, int32_t> vocab = [] {
        const char* symbols[] = {";", ":", ",", ".", "!", "?", "—", "…", "\"", "(", ")", " ", "a", "b", "c", "d",
                                 "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "r", "s", "t", "u", "v",
                                 "w", "x", "y", "z", "æ", "ð", "ŋ", "ɑ", "ɔ", "ə", "ɛ", "ɜ", "ɡ", "ɪ", "ɹ", "ʃ",
                                 "ʊ", "ʌ", "ʒ", "θ", "ˈ", "ˌ", "ː", "g", "q", "ɐ", "ɾ", "ʔ", "ᵊ", "ɚ", "ɝ"};
        std::map<std::string, int32_t> map;
        int32_t id = 1;
        for (const char* symbol : symbols) map[symbol] = id++;
        return map;
    }();
    return vocab;
}

const std::map<std::string, int32_t>& kokoroTinyMandarinVocab() {
    static const std::map<std::string, int32_t> vocab = [] {
        // Starts from the base map and continues at 64, right after the base's last id, 63.
        std::map<std::string, int32_t> map = kokoroTinyVocab();
        int32_t id = 64;
        for (const char* symbol : {"ㄅ", "ㄆ", "ㄇ", "ㄈ", "ㄉ", "ㄊ", "ㄋ", "ㄌ", "ㄍ", "ㄎ", "ㄏ", "ㄐ", "ㄑ", "ㄒ", "ㄓ",
                                   "ㄔ", "ㄕ", "ㄖ", "ㄗ", "ㄘ", "ㄙ", "ㄚ", "ㄛ", "ㄜ", "ㄝ", "ㄞ", "ㄟ", "ㄠ", "ㄡ", "ㄢ",
                                   "ㄣ", "ㄤ", "ㄥ", "ㄦ", "ㄧ", "ㄨ", "ㄩ", "ㄭ", "十", "月", "压", "言", "阳", "要", "阴",
                                   "应", "用", "又", "中", "穵", "外", "万", "王", "为", "文", "瓮", "我", "元", "云", "1",
                                   "2", "3", "4", "5", "/", "“", "”"}) {
            map[symbol] = id++;
        }
        return map;
    }();
    return vocab;
}

namespace {

std::string kokoroVocabJson(const std::map<std::string, int32_t>& vocab) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [symbol, id] : vocab) json[symbol] = id;
    return json.dump();
}

}  // namespace

std::string kokoroTinyVocabJson() { return kokoroVocabJson(kokoroTinyVocab()); }

std::vector<float> kokoroVoicePackValues() {
    // 510 rows of 256 values: in row r the first 128 are r and the last 128 are −r, so row 3 is
    // 128 threes then 128 minus threes.
    std::vector<float> values(510 * 256);
    for (size_t row = 0; row < 510; ++row) {
        for (size_t col = 0; col < 256; ++col) {
            values[row * 256 + col] = col < 128 ? static_cast<float>(row) : -static_cast<float>(row);
        }
    }
    return values;
}

std::string kokoroVoicePackBytes() {
    const std::vector<float> values = kokoroVoicePackValues();
    std::string bytes(values.size() * sizeof(float), '\0');
    // The floats are copied in the machine's own byte order, row after row.
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

void writeKokoroStages(const fs::path& folder, const KokoroSetOptions& options) {
    fs::create_directories(folder);
    writeAlbert(folder);
    writePostAlbert(folder, options);
    writeAlignment(folder);
    writeProsody(folder);
    writeNoise(folder);
    writeVocoder(folder);
    writeTail(folder, options);
    // Omitted bundles are removed after all seven are written, so a test can drop any stage by its
    // folder name.
    for (const auto& name : options.omitBundles) fs::remove_all(folder / name);
    writeFile(folder / "vocab.json", kokoroTinyVocabJson());
}

void writeKokoroVariantFolder(const fs::path& folder, const std::string& subPath, const KokoroSetOptions& options) {
    writeKokoroStages(folder, options);
    // "ANE" keeps its voice at the folder root. "ANE-zh" overwrites vocab.json with the Mandarin
    // vocabulary and adds the g2p and g2pw folders. Every other subPath gets a jf_alpha voice
    // under "voices".
    if (subPath == "ANE") {
        writeFile(folder / "af_heart.bin", kokoroVoicePackBytes());
    } else if (subPath == "ANE-zh") {
        writeFile(folder / "vocab.json", kokoroVocabJson(kokoroTinyMandarinVocab()));
        writeFile(folder / "voices" / "zf_001.bin", kokoroVoicePackBytes());
        writeMandarinG2PFolder(folder / "g2p");
        writeMandarinG2pwFolder(folder / "g2pw");
    } else {
        writeFile(folder / "voices" / "jf_alpha.bin", kokoroVoicePackBytes());
    }
}

// The registry layout: each variant folder, an extra voice for each, and the lexicon and English
// G2P set at the root.
void writeKokoroRepository(const fs::path& root, const KokoroSetOptions& options) {
    writeKokoroVariantFolder(root / "ANE", "ANE", options);
    writeFile(root / "ANE" / "am_echo.bin", kokoroVoicePackBytes());
    writeKokoroVariantFolder(root / "ANE-zh", "ANE-zh", options);
    writeFile(root / "ANE-zh" / "voices" / "zm_echo.bin", kokoroVoicePackBytes());
    // The registry keeps the dictionaries and segmenter tables in "assets"; the downloader
    // fetches them one by one into the local "g2p" folder.
    fs::rename(root / "ANE-zh" / "g2p", root / "ANE-zh" / "assets");
    writeKokoroVariantFolder(root / "ANE-ja", "ANE-ja", options);
    writeFile(root / "ANE-ja" / "voices" / "jm_echo.bin", kokoroVoicePackBytes());
    writeFile(root / "us_lexicon_cache.json", lexiconJson());
    writeEnglishG2PSet(root);
}

void writeKokoroModelsFolder(const fs::path& modelsFolder, const KokoroSetOptions& options) {
    // The local layout: the variants sit under "kokoro-82m-coreml", with the English G2P set and
    // the lexicon under "kokoro", and the Mandarin "g2p" folder keeps its local name.
    const fs::path repository = modelsFolder / "kokoro-82m-coreml";
    writeKokoroVariantFolder(repository / "ANE", "ANE", options);
    writeKokoroVariantFolder(repository / "ANE-zh", "ANE-zh", options);
    writeKokoroVariantFolder(repository / "ANE-ja", "ANE-ja", options);
    writeEnglishG2PSet(modelsFolder / "kokoro");
    writeFile(modelsFolder / "kokoro" / "us_lexicon_cache.json", lexiconJson());
}

std::vector<int32_t> kokoroExpectedFrames(const std::vector<int32_t>& ids, float speed) {
    // Each operand and each result is rounded through fp16, as the PostAlbert graph computes it.
    // The frame count is the rounded duration, never below 1.
    const auto half = [](float value) { return ml::float16ToFloat(ml::floatToFloat16(value)); };
    std::vector<int32_t> frames;
    for (int32_t id : ids) {
        const float scaled = half(half(static_cast<float>(id)) * half(1.0f / kKokoroFramesPerIdDivisor));
        const float duration = half(scaled / half(speed));
        frames.push_back(std::max<int32_t>(1, static_cast<int32_t>(std::lround(duration))));
    }
    return frames;
}

std::vector<float> kokoroExpectedAudio(const std::vector<int32_t>& ids, int row, float speed,
                                       const KokoroSetOptions& options) {
    const std::vector<int32_t> frames = kokoroExpectedFrames(ids, speed);
    std::vector<float> audio;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Token i contributes frames[i] × samplesPerFrame samples, each of value (id + row) ×
        // audioScale.
        const float value = static_cast<float>(ids[i] + row) * options.audioScale;
        audio.insert(audio.end(), static_cast<size_t>(frames[i]) * static_cast<size_t>(options.samplesPerFrame), value);
    }
    return audio;
}

}  // namespace sonalith::testsupport
