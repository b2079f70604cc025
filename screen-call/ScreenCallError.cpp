/*
 * Builds each kind of picker error through a named factory, which fixes its Kind, the detail kept
 * on the object and the message passed to the base error.
 */
#include "screen-call/ScreenCallError.hpp"

#include <utility>

namespace kest {

ScreenCallError::ScreenCallError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

ScreenCallError ScreenCallError::recognizerUnavailable(std::string dataPath) {
    std::string message =
        "text recognition is unavailable: cannot load the English data from \"" + dataPath + "\"";
    // The detail keeps the bare data path, while the message quotes it.
    return {Kind::recognizerUnavailable, std::move(dataPath), message};
}

ScreenCallError ScreenCallError::recognitionFailed(std::string detail) {
    std::string message = "text recognition failed: " + detail;
    return {Kind::recognitionFailed, std::move(detail), message};
}

ScreenCallError ScreenCallError::unusablePicture() {
    // An empty picture needs no detail, so it is left empty.
    return {Kind::unusablePicture, "", "cannot recognise text in an empty picture"};
}

ScreenCallError ScreenCallError::invalidPattern(std::string pattern, std::string detail) {
    std::string message = "invalid text pattern \"" + pattern + "\": " + detail;
    // Only the detail is kept; the pattern appears in the message alone.
    return {Kind::invalidPattern, std::move(detail), message};
}

}  // namespace kest
