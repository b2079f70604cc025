/*
 * Maps each Parakeet model version to its decoding constants and to the repository, file names,
 * required set, hub variant and folder marker that the download, load and existence checks use.
 * Every function is a pure lookup with no shared state. Each switch covers all four enumerators.
 * The statement after a switch runs only for a value outside them, such as an integer cast to the
 * enum, and mostly answers as v3 would, v3 being the default version.
 */
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"

namespace sonalith {
namespace {

// Removes every occurrence of "-coreml", not just a trailing one. For example, "x-coreml-y-coreml"
// becomes "x-y".
std::string withoutCoremlSuffix(std::string name) {
    static constexpr std::string_view suffix = "-coreml";
    // Each pass searches again from the start of the shortened string, so text that an erase
    // brings together is checked too. The loop ends because every erase makes the string shorter.
    for (size_t at = name.find(suffix); at != std::string::npos; at = name.find(suffix)) {
        name.erase(at, suffix.size());
    }
    return name;
}

}  // namespace

std::string_view toString(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::tdtJa: return "tdtJa";
    }
    // Reached only for a value outside the four enumerators.
    return "v3";
}

int blankId(AsrModelVersion version) {
    switch (version) {
    // v2 and tdtCtc110m share 1024; v3 and tdtJa each have their own value.
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtJa: return 3072;
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: return 1024;
    }
    return 8192;
}

int decoderLayers(AsrModelVersion version) {
    // Only tdtCtc110m has one decoder layer; every other value, including an out-of-range one,
    // gets 2.
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int encoderHiddenSize(AsrModelVersion version) {
    // Pairs with decoderLayers: the small tdtCtc110m model is the only one with a 512-wide
    // encoder.
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool hasFusedEncoder(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m;
}

namespace AsrModelFiles {

Repo repository(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// Every version shares one preprocessor file name, so the version is not read.
std::string preprocessorFile(AsrModelVersion /*version*/) {
    return std::string(ModelNames::ASR::preprocessorFile);
}

// Only v3 picks its encoder file by precision; v2 and tdtJa use the shared name whatever precision
// is passed.
std::optional<std::string> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v3: return std::string(sonalith::encoderFileName(precision));
    // Callers dereference this result only after hasFusedEncoder says false, which holds because
    // both single out tdtCtc110m alone.
    case AsrModelVersion::tdtCtc110m: return std::nullopt;
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtJa: return std::string(ModelNames::ASR::encoderFile);
    }
    return std::nullopt;
}

std::string decoderFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

std::string jointFile(AsrModelVersion version) {
    switch (version) {
    // v3 and tdtJa each have a joint file of their own; v2 and tdtCtc110m share the common one.
    case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: return std::string(ModelNames::ASR::jointFile);
    }
    return std::string(ModelNames::ASR::jointFile);
}

std::string vocabularyFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                        : ModelNames::ASR::vocabularyFile);
}

ModelNames::NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return ModelNames::ASR::requiredModels();
}

// The precision becomes a hub variant only for v3, matching encoderFile, which also ignores
// precision for other versions.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) {
        return std::nullopt;
    }
    return std::string(rawValue(precision));
}

// v2 and v3 markers derive from their repository names with "-coreml" removed. The other two are
// fixed literals. guessVersion compares these, lowercased, as substrings of a folder's own name.
std::string folderMarker(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return withoutCoremlSuffix(Repo(Repo::parakeetV2).name());
    case AsrModelVersion::v3: return withoutCoremlSuffix(Repo(Repo::parakeetV3).name());
    case AsrModelVersion::tdtCtc110m: return "parakeet-tdt-ctc-110m";
    case AsrModelVersion::tdtJa: return "parakeet-ja";
    }
    return "";
}

}  // namespace AsrModelFiles

}  // namespace sonalith
