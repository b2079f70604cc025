/*
 * Builds the four kinds of coding error through static factories, each composing its message text
 * and passing it, with the kind, record name and key path, to one private constructor. The
 * constructor gives the message to SonalithError and keeps the parts as public fields, so callers
 * can test `kind` and `key` without parsing text.
 */
#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"

#include <utility>

namespace sonalith {

DiarizationCodingError::DiarizationCodingError(Kind kind, std::string record, std::string key,
                                               const std::string& message)
    : SonalithError(message), kind(kind), record(std::move(record)), key(std::move(key)) {}

DiarizationCodingError DiarizationCodingError::malformed(std::string record, const std::string& reason) {
    // The message is composed before `record` is moved into the constructor, because the argument
    // is empty after the move.
    const std::string message = "cannot read " + record + ": " + reason;
    // Malformed input has no key to point at, so `key` stays empty.
    return DiarizationCodingError(Kind::malformed, std::move(record), {}, message);
}

DiarizationCodingError DiarizationCodingError::missingKey(std::string record, std::string key) {
    const std::string message = record + " lacks the key \"" + key + "\"";
    return DiarizationCodingError(Kind::missingKey, std::move(record), std::move(key), message);
}

DiarizationCodingError DiarizationCodingError::wrongKind(std::string record, std::string key,
                                                         const std::string& expected) {
    const std::string message = record + " key \"" + key + "\" must be " + expected;
    return DiarizationCodingError(Kind::wrongKind, std::move(record), std::move(key), message);
}

DiarizationCodingError DiarizationCodingError::notFinite(std::string record, std::string key) {
    const std::string message = "cannot write " + record + ": \"" + key + "\" is not a finite number";
    return DiarizationCodingError(Kind::notFinite, std::move(record), std::move(key), message);
}

}  // namespace sonalith
