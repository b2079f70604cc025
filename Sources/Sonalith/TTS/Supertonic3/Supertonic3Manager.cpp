/*
 * Holds the loaded Supertonic-3 model store and synthesizer behind one mutex and speaks text
 * through them chunk by chunk. `initialize` builds and loads a store, reads the unicode indexer
 * into a processor, and only then publishes store and synthesizer together under the lock.
 * `synthesize` copies the synthesizer pointer under the lock and works on that copy, so no lock is
 * held during inference, and it runs every input check before the first chunk is inferred.
 * `cleanup` takes both pointers out under the lock and unloads the store after releasing it.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Reads the indexer as a JSON array of integers, kept in file order. Any std::exception raised
// inside, whether from reading, from parsing or from the two shape checks, becomes
// unicodeIndexerLoadFailed carrying the original what() text.
std::vector<int64_t> readIndexer(const fs::path& file) {
    try {
        const nlohmann::json json = readJson(readFileText(file));
        if (!json.is_array()) throw std::invalid_argument("not a JSON array");
        std::vector<int64_t> indexer;
        indexer.reserve(json.size());
        for (const auto& value : json) {
            if (!value.is_number_integer()) throw std::invalid_argument("holds a value that is not an integer");
            indexer.push_back(value.get<int64_t>());
        }
        return indexer;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

// The run of zeros between chunks, in samples; refused before any chunk is spoken when it
// cannot be counted.
size_t silenceSamples(float silenceDuration, int64_t sampleRate) {
    // A negative silence would add no samples yet change the reported duration.
    if (silenceDuration < 0.0f) {
        // NaN is not below zero, so it passes this check and is refused by the finiteness test
        // below.
        throw Supertonic3Error::invalidArgument("silenceDuration", "must not be negative", decimalText(silenceDuration));
    }
    const float samples = silenceDuration * static_cast<float>(sampleRate);
    // 2147483648 is 2^31, so the product must stay below it. At a rate of 44100, 0.5 s gives 22050
    // samples, while about 48,696 s or more is refused.
    if (!std::isfinite(samples) || samples >= 2147483648.0f) {
        // The rate comes from the set's file, and may be what is out of bounds.
        throw Supertonic3Error::invalidArgument("silenceDuration",
                                                "seconds × sample rate (tts.json: sample_rate " +
                                                    std::to_string(sampleRate) +
                                                    ") must be finite and fit a 32-bit sample count",
                                                decimalText(silenceDuration));
    }
    // The conversion truncates toward zero. A negative product, which only a negative sample rate
    // can cause here, is clamped to no samples.
    const auto count = static_cast<int64_t>(samples);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

}  // namespace

// Only stores the options. Nothing is read, downloaded or loaded until `initialize`.
Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3LatentSampler::UniformSource uniformSource)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      uniformSource_(std::move(uniformSource)) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          ml::ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    // The manager gets no uniform source, so it keeps the default random source of the starting
    // noise.
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    // If this throws, the unique_ptr destroys the half-made manager before the error leaves.
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before loading, so other calls are not blocked during a download.
        // The readiness check and the publish below use separate lock scopes.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    // The indexer path comes from the store after it has loaded. A throw here drops the local
    // store before anything is published.
    Supertonic3UnicodeProcessor processor(readIndexer(store->unicodeIndexerURL()));
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor), uniformSource_);
    {
        std::lock_guard lock(mutex_);
        // Both pointers are set in one lock scope, so a reader under the lock never sees one
        // without the other.
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info(std::string("Supertonic-3 ready (compute units: ") + ml::toString(computeUnits_) + ")");
}

Supertonic3Audio Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                float silenceDuration) const {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps this synthesizer alive for the whole call, even if `cleanup` resets the
        // member meanwhile.
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    // "ko" and "ja" take the shorter chunk limit, and every other code takes the Latin one.
    const int maxLength = Supertonic3Constants::isCjkLanguage(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                        : Supertonic3Constants::maxChunkLengthLatin;
    const std::vector<std::string> chunks = Supertonic3TextChunker::chunk(text, maxLength);
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    // Settings and silence are checked before the first `infer`, so a bad value costs no
    // inference.
    Supertonic3Synthesizer::validateSettings(totalSteps, speed);
    const size_t silence = silenceSamples(silenceDuration, synthesizer->store()->config().ae.sampleRate);

    // The first chunk's audio becomes the result. Each later chunk is preceded by silence, so n
    // chunks get n−1 gaps; for example, 3 chunks with 0.5 s at 44100 Hz add two runs of 22050
    // zeros.
    Supertonic3Audio result = synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    for (size_t i = 1; i < chunks.size(); ++i) {
        const Supertonic3Audio chunk = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
        // The duration adds the requested seconds, not the truncated sample count divided by the
        // rate.
        result.duration += chunk.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is moved out under the lock, and the synthesizer is dropped in the same scope.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Unloading runs outside the lock. A `synthesize` call already holding its own synthesizer
    // copy keeps that copy.
    if (store) store->unload();
}

}  // namespace sonalith
