#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Failure to write or read the keyed JSON form of a diarization or speaker record. `record` names
// the record read or written ("PipelineTimings", "Speaker" ...); `key` is the key's path inside it
// ("rawEmbeddings[2].timestamp"), empty for `malformed`.
class DiarizationCodingError : public SonalithError {
public:
    enum class Kind { malformed, missingKey, wrongKind, notFinite };

    // "cannot read " + record + ": " + reason (the parser's text, or "not a JSON object")
    static DiarizationCodingError malformed(std::string record, const std::string& reason);
    // record + " lacks the key \"" + key + "\""
    static DiarizationCodingError missingKey(std::string record, std::string key);
    // record + " key \"" + key + "\" must be " + expected ("a string", "an integer" ...)
    static DiarizationCodingError wrongKind(std::string record, std::string key, const std::string& expected);
    // "cannot write " + record + ": \"" + key + "\" is not a finite number"
    static DiarizationCodingError notFinite(std::string record, std::string key);

    Kind kind;
    std::string record;
    std::string key;

private:
    DiarizationCodingError(Kind kind, std::string record, std::string key, const std::string& message);
};

}  // namespace sonalith
