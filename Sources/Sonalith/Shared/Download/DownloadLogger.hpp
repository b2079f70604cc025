#pragma once

#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// The one logger of the model download and repair code (category "DownloadUtils"), so that every
// step of fetching, locking, repairing and loading a set reads as one story in the log.
inline const AppLogger& downloadLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

}  // namespace sonalith
