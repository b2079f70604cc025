#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// The output names of one key-value-cache model, per transformer layer in layer order, and
// the flow model's two extra outputs. The synthesiser reads layer i's new cache and position
// from `cacheKeys[i]` (and `vCacheKeys[i]`) and `positionKeys[i]` and feeds them back as
// "cache<i>" / "k_cache<i>", "v_cache<i>" and "position<i>". Plain value; no state.
struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowLM };

    class DiscoveryError : public SonalithError {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(std::string modelName, int64_t expectedLayers, int64_t actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int64_t cacheCount, int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Kind kind;
        std::string modelName;

    private:
        DiscoveryError(Kind kind, std::string modelName, const std::string& message);
    };

    std::vector<std::string> cacheKeys;
    std::optional<std::vector<std::string>> vCacheKeys;  // present when keys and values are separate outputs
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;           // flow model only
    std::optional<std::string> eosLogit;                 // flow model only

    // Finds the names of a generated-name model by output shape: [2, 1, 512, 16, 64] caches
    // (ordered by `cacheLayerIndex`), [1] positions (ordered by `trailingNumber`), and for the
    // flow kind [1, 1, 1024] and [1, 1, 1]. Throws DiscoveryError.
    static PocketTtsLayerKeys discover(const ml::Model& model, ModelKind kind, int64_t expectedLayers,
                                       const std::string& modelName);

    // The fixed names of the Neural Engine builds: "new_k_cache<i>", "new_v_cache<i>",
    // "new_position<i>", and for the flow kind "transformer_out" and "is_eos".
    static PocketTtsLayerKeys aneKeys(int64_t layers, ModelKind kind);

    // The integer formed by the longest run of Unicode number characters ending the name, read
    // in base 10; none without such a run or when it is not a valid 64-bit decimal.
    static std::optional<int64_t> trailingNumber(std::string_view name);

    // "new_cache_<n>_..." gives layer (n - 1) / 2; none for any other form.
    static std::optional<int64_t> cacheLayerIndex(std::string_view name);

    // Sorts names by a numeric key (names without one last), ties by plain string order.
    static void sortByKey(std::vector<std::string>& names, std::optional<int64_t> (*key)(std::string_view));
};

}  // namespace sonalith
