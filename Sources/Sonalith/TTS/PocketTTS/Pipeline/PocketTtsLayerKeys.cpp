/*
 * Resolves the output names a key-value-cache model uses for each transformer layer, either by
 * inspecting the model's output shapes or by building fixed names. discover collects outputs by
 * shape, orders caches by the number in names like new_cache_<n>_ and positions by their trailing
 * number. It then checks both counts against the expected layer count and, for the flow kind,
 * requires a transformer and an EOS output. The numeric helpers accept only ASCII decimal digits,
 * so names whose numbers cannot be read sort last. Failures are DiscoveryError values carrying a
 * kind and the model name.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>
#include <limits>

namespace sonalith {

namespace {

using DiscoveryError = PocketTtsLayerKeys::DiscoveryError;

// Outputs are matched on these exact shapes as whole vectors, so a split [1, 512, 16, 64] cache
// never matches.
const std::vector<int64_t> cacheShape{2, 1, 512, 16, 64};
const std::vector<int64_t> positionShape{1};
const std::vector<int64_t> transformerShape{1, 1, 1024};
const std::vector<int64_t> eosShape{1, 1, 1};

// Accepts ASCII digits only, so a sign or any other character gives none, and the parse itself can
// still give none for a run too long for 64 bits.
std::optional<int64_t> decimalDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return TextRules::parseSignedDecimal(text);
}

}  // namespace

DiscoveryError::DiscoveryError(Kind kind, std::string modelName, const std::string& message)
    : SonalithError(message), kind(kind), modelName(std::move(modelName)) {}

// The message is built from modelName before modelName is moved into the error.
DiscoveryError DiscoveryError::shapeMismatch(std::string modelName, int64_t expectedLayers, int64_t actualCaches) {
    const std::string message = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches);
    return DiscoveryError(Kind::shapeMismatch, std::move(modelName), message);
}

DiscoveryError DiscoveryError::positionMismatch(std::string modelName, int64_t cacheCount, int64_t positionCount) {
    const std::string message = "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                " cache outputs but " + std::to_string(positionCount) + " position outputs";
    return DiscoveryError(Kind::positionMismatch, std::move(modelName), message);
}

DiscoveryError DiscoveryError::missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos) {
    const std::string message = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")";
    return DiscoveryError(Kind::missingFlowLMOutputs, std::move(modelName), message);
}

std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::u32string scalars = unicodeScalars(name);
    size_t start = scalars.size();
    while (start > 0 && UnicodeProperty::hasNumericType(scalars[start - 1])) --start;
    if (start == scalars.size()) return std::nullopt;
    std::string run;
    for (size_t i = start; i < scalars.size(); ++i) TextRules::appendScalar(run, scalars[i]);
    return decimalDigits(run);
}

std::optional<int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    // Only the digits up to the first underscore count. Integer division maps new_cache_5_x and
    // new_cache_6_x both to layer 2.
    const auto number = decimalDigits(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    return (*number - 1) / 2;
}

void PocketTtsLayerKeys::sortByKey(std::vector<std::string>& names, std::optional<int64_t> (*key)(std::string_view)) {
    std::stable_sort(names.begin(), names.end(), [key](const std::string& a, const std::string& b) {
        // A name without a key sorts after every keyed name, and equal keys fall back to string
        // order, so the result does not depend on the model's output order.
        const int64_t keyA = key(a).value_or(std::numeric_limits<int64_t>::max());
        const int64_t keyB = key(b).value_or(std::numeric_limits<int64_t>::max());
        return keyA != keyB ? keyA < keyB : a < b;
    });
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const ml::Model& model, ModelKind kind, int64_t expectedLayers,
                                                const std::string& modelName) {
    std::vector<std::string> caches;
    std::vector<std::string> positions;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const ml::FeatureDescription& output : model.modelDescription().outputs) {
        // Each array output is matched by shape alone. If several outputs share the transformer or
        // EOS shape, the last one listed wins.
        if (output.type != ml::FeatureType::multiArray) continue;
        if (output.shape == cacheShape) caches.push_back(output.name);
        if (output.shape == positionShape) positions.push_back(output.name);
        if (output.shape == transformerShape) transformer = output.name;
        if (output.shape == eosShape) eos = output.name;
    }
    sortByKey(caches, &cacheLayerIndex);
    sortByKey(positions, &trailingNumber);
    // The counts are checked only after sorting, and a mismatch reports the number actually found.
    if (static_cast<int64_t>(caches.size()) != expectedLayers) {
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int64_t>(caches.size()));
    }
    if (static_cast<int64_t>(positions.size()) != expectedLayers) {
        throw DiscoveryError::positionMismatch(modelName, static_cast<int64_t>(caches.size()),
                                               static_cast<int64_t>(positions.size()));
    }
    // Discovered names always describe the combined layout, so vCacheKeys stays empty.
    PocketTtsLayerKeys keys{std::move(caches), std::nullopt, std::move(positions), std::nullopt, std::nullopt};
    // The cond kind needs no flow outputs and returns even when such outputs exist.
    if (kind == ModelKind::cond) return keys;
    if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
    keys.transformerOut = transformer;
    keys.eosLogit = eos;
    return keys;
}

// Builds the names without looking at any model, and setting vCacheKeys marks the split layout.
// The cond kind leaves the flow outputs empty, so runFlowLMStep rejects these keys.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (int64_t i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace sonalith
