#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <stop_token>

namespace sonalith {

// Thrown by long-running engine work when its caller asked it to stop (a `std::stop_token`
// whose stop was requested). Carries nothing but its fixed text, "The operation was cancelled.".
class CancellationError : public SonalithError {
public:
    CancellationError() : SonalithError("The operation was cancelled.") {}

    // Throws when `stopToken` has had a stop requested.
    static void throwIfRequested(const std::stop_token& stopToken) {
        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
    }
};

}  // namespace sonalith
