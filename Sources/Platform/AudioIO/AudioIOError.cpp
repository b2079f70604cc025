/*
 * Builds each AudioIOError kind through a named factory. The factory sets the kind, keeps the bare
 * reason as detail and passes the full sentence to SonalithError as the message. The constructor
 * is private, so every error comes from one of these factories.
 */
#include "Platform/AudioIO/AudioIOError.hpp"

#include <utility>

namespace sonalith::audioio {

AudioIOError::AudioIOError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

AudioIOError AudioIOError::openFailed(const std::string& path, const std::string& reason) {
    // For path "a.wav" and reason "Is a directory", detail is "Is a directory" and the message is
    // Cannot open audio file "a.wav": Is a directory.
    return AudioIOError(Kind::openFailed, reason, "Cannot open audio file \"" + path + "\": " + reason);
}

AudioIOError AudioIOError::readFailed(const std::string& path, const std::string& reason) {
    return AudioIOError(Kind::readFailed, reason, "Cannot read audio file \"" + path + "\": " + reason);
}

AudioIOError AudioIOError::writeFailed(const std::string& path, const std::string& reason) {
    return AudioIOError(Kind::writeFailed, reason, "Cannot write audio file \"" + path + "\": " + reason);
}

AudioIOError AudioIOError::invalidFormat(const std::string& detail) {
    return AudioIOError(Kind::invalidFormat, detail, "Invalid audio format: " + detail);
}

AudioIOError AudioIOError::converterCreationFailed(const std::string& input, const std::string& output,
                                                   const std::string& reason) {
    return AudioIOError(Kind::converterCreationFailed, reason,
                        "Cannot create sample-rate converter from " + input + " to " + output + ": " + reason);
}

AudioIOError AudioIOError::conversionFailed(const std::string& reason) {
    return AudioIOError(Kind::conversionFailed, reason, "Sample-rate conversion failed: " + reason);
}

}  // namespace sonalith::audioio
