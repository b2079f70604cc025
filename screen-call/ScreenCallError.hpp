#pragma once

#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace kest {

// The picker's one error type. Recognition failures are caught by the application object and
// turned into a status; the messages are for the developer reading a test failure.
class ScreenCallError : public sonalith::SonalithError {
public:
    enum class Kind { recognizerUnavailable, recognitionFailed, unusablePicture, invalidPattern };

    // "text recognition is unavailable: cannot load the English data from \"<path>\""
    static ScreenCallError recognizerUnavailable(std::string dataPath);
    // "text recognition failed: <detail>"
    static ScreenCallError recognitionFailed(std::string detail);
    // "cannot recognise text in an empty picture"
    static ScreenCallError unusablePicture();
    // "invalid text pattern \"<pattern>\": <detail>"
    static ScreenCallError invalidPattern(std::string pattern, std::string detail);

    Kind kind;
    std::string detail;

private:
    ScreenCallError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace kest
