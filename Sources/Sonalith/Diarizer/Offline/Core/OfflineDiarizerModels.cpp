/*
 * Loads the offline diarizer's model set through the model hub. The segmentation, embedding and
 * PLDA rho models load on the requested compute units and the filter bank on CPU only. The PLDA
 * psi vector is read from a JSON file under the models root. load() performs both hub calls and
 * the psi read inside one loadWholeSet round, calling confirmSameSet after each step, and records
 * the total elapsed seconds. A missing or null model becomes modelNotLoaded; psi lookup and
 * decoding failures become processingFailed.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Base64.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/WholeSetLoad.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <chrono>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// A function-local static, built on first use; the language synchronises its construction across
// threads.
const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Each listed enumerator maps to its toString name with a leading dot; a value outside these falls
// out of the switch to ".unknown".
std::string computeUnitsName(ml::ComputeUnits units) {
    switch (units) {
    case ml::ComputeUnits::cpuOnly:
    case ml::ComputeUnits::cpuAndGPU:
    case ml::ComputeUnits::all:
    case ml::ComputeUnits::cpuAndNeuralEngine: return std::string(".") + ml::toString(units);
    }
    return ".unknown";
}

// `fileName` is the key looked up in the hub's map; `shortName` only names the model in the error.
std::shared_ptr<const ml::Model> takeModel(const ModelHub::ModelMap& models, std::string_view fileName,
                                           std::string_view shortName) {
    const auto found = models.find(std::string(fileName));
    if (found == models.end() || found->second == nullptr) {
        throw OfflineDiarizationError::modelNotLoaded(std::string(shortName));
    }
    return found->second;
}

// Each group of four bytes is read as a little-endian float and widened to double. Trailing bytes
// beyond a multiple of four are dropped, so 10 bytes give 2 values.
std::vector<double> littleEndianFloats(const std::vector<uint8_t>& bytes) {
    std::vector<double> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t bits = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                              static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                              static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
        // The shifts above fix the byte order; bit_cast then reinterprets the assembled bits, so
        // the result does not depend on host byte order or alignment.
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<ml::ModelConfiguration>& configuration,
                                                  ProgressHandler progressHandler, std::stop_token stop) {
    namespace names = ModelNames::OfflineDiarizer;
    const fs::path base = directory.value_or(defaultModelsDirectory());
    logger().info("Loading offline diarization models from " + base.string());
    const auto start = std::chrono::steady_clock::now();
    // Without a configuration the three main models may use all compute units; the filter bank
    // below is always CPU only.
    const ml::ComputeUnits units = configuration ? configuration->computeUnits : ml::ComputeUnits::all;

    OfflineDiarizerModels models;
    // The filter bank loads on other compute units, so in a hub call of its own; that call may
    // replace the set on disk, and the models kept must all be the set that is there at the end.
    loadWholeSet(base / Repo(Repo::diarizer).folderName(), [&](SetLoadRound& round) {
        // The lambda assigns into the outer `models`, so any later round overwrites every field an
        // earlier round set; confirmSameSet is called after each of the three loading steps.
        const ModelHub::ModelMap main = ModelHub::loadModels(
            Repo::diarizer,
            {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
            base, units, "offline", progressHandler, stop);
        round.confirmSameSet();
        // takeModel throws modelNotLoaded for a missing or null entry, which ends the load.
        models.segmentationModel = takeModel(main, names::segmentationFile, names::segmentation);
        models.embeddingModel = takeModel(main, names::embeddingFile, names::embedding);
        models.pldaRhoModel = takeModel(main, names::pldaRhoFile, names::pldaRho);
        // The filter bank is fetched in a second hub call pinned to CPU only.
        const ModelHub::ModelMap fbank = ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, base,
                                                              ml::ComputeUnits::cpuOnly, "offline", progressHandler, stop);
        round.confirmSameSet();
        models.fbankModel = takeModel(fbank, names::fbankFile, names::fbank);
        // Psi is searched relative to the models root `base`, not inside the repository folder.
        models.pldaPsi = loadPLDAPsi(base);
        round.confirmSameSet();
    });
    // The duration spans the whole load, downloads and confirmation included, not only
    // compilation.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    logger().info("Offline diarization models ready (compile: " + fixedDecimalText(models.compilationDuration, 2) +
                  "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) + ", fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    // Candidates are tried in this order relative to `directory`, and the first one that exists is
    // used.
    static constexpr std::array<const char*, 4> candidates{
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json", "speaker-diarization-offline/plda-parameters.json"};
    std::optional<fs::path> found;
    for (const char* candidate : candidates) {
        // The error_code form of exists does not throw; a path that cannot be checked counts as
        // absent.
        std::error_code ignored;
        if (fs::exists(directory / candidate, ignored)) {
            found = directory / candidate;
            break;
        }
    }
    if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

    const nlohmann::json json = readJsonFile(*found);
    // The same error covers every shape mismatch below: the JSON must be an object holding
    // tensors.psi.data_base64 as a string.
    const auto undecodable = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!json.is_object() || !json.contains("tensors") || !json["tensors"].is_object()) throw undecodable();
    const nlohmann::json& tensors = json["tensors"];
    if (!tensors.contains("psi") || !tensors["psi"].is_object()) throw undecodable();
    const nlohmann::json& psi = tensors["psi"];
    if (!psi.contains("data_base64") || !psi["data_base64"].is_string()) throw undecodable();
    const auto bytes = base64DecodeIgnoringUnknownCharacters(psi["data_base64"].get<std::string>());
    // A decode that yields no bytes is refused with the same error.
    if (!bytes) throw undecodable();
    // Fewer than 4 bytes cannot hold one float, so an empty or too-short tensor is refused instead
    // of returning an empty vector.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    return littleEndianFloats(*bytes);
}

}  // namespace sonalith
