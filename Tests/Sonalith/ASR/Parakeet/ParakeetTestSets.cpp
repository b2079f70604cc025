/*
 * Builds and caches the generated Parakeet model sets that tests share. One program-wide
 * GeneratedSets owns a temporary models directory. folder writes a version's set there only if
 * that folder is absent. models loads each version once, keeps it in a static map and returns
 * copies of it. load reads the bundles directly by file name, using the engine version that
 * matches the set version.
 */
#include "ParakeetTestSets.hpp"

#include <cstdlib>
#include <map>

namespace sonalith::parakeettest {

using testsupport::ParakeetSetVersion;

// A function-local static, built on the first call, so one models directory serves every later
// caller.
GeneratedSets& GeneratedSets::shared() {
    static GeneratedSets sets;
    return sets;
}

std::filesystem::path GeneratedSets::folder(ParakeetSetVersion version) {
    const std::filesystem::path folder = modelsDirectory() / testsupport::parakeetFolderName(version);
    // Only the folder's existence is checked, so each version's set is written at most once into
    // this directory.
    if (!std::filesystem::exists(folder)) {
        testsupport::writeParakeetSet(folder, version);
    }
    return folder;
}

AsrModels GeneratedSets::models(ParakeetSetVersion version) {
    // A static local, so the cache is shared by every caller of models and keyed only by version.
    // Each return copies the cached AsrModels.
    static std::map<ParakeetSetVersion, AsrModels> loaded;
    if (auto found = loaded.find(version); found != loaded.end()) {
        return found->second;
    }
    return loaded.emplace(version, load(folder(version), version)).first->second;
}

AsrModels GeneratedSets::load(const std::filesystem::path& set, ParakeetSetVersion version) {
    const AsrModelVersion engine = engineVersion(version);
    AsrModels models;
    models.version = engine;
    models.configuration = AsrModels::defaultConfiguration();
    models.preprocessor = ml::Model::load(set / "Preprocessor.mlmodelc");
    // Engine versions with a fused encoder get no separate Encoder.mlmodelc load, and
    // models.encoder stays unset for them.
    if (!hasFusedEncoder(engine)) {
        models.encoder = ml::Model::load(set / "Encoder.mlmodelc");
    }
    models.decoder = ml::Model::load(set / AsrModelFiles::decoderFile(engine));
    models.joint = ml::Model::load(set / AsrModelFiles::jointFile(engine));
    models.vocabulary = AsrModels::loadVocabulary(set, engine);
    return models;
}

AsrModelVersion engineVersion(ParakeetSetVersion version) {
    switch (version) {
    case ParakeetSetVersion::v2: return AsrModelVersion::v2;
    case ParakeetSetVersion::v3: return AsrModelVersion::v3;
    case ParakeetSetVersion::tdtCtc110m: return AsrModelVersion::tdtCtc110m;
    case ParakeetSetVersion::tdtJa: return AsrModelVersion::tdtJa;
    }
    // Reached only for a value outside the listed enumerators, which falls back to v3.
    return AsrModelVersion::v3;
}

}  // namespace sonalith::parakeettest
