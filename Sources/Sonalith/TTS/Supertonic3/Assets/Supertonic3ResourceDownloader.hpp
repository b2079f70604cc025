#pragma once

#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace sonalith {

struct Supertonic3VoiceStyle;

// Puts the Supertonic-3 files on disk before anything reads them: the model folder
// "<base>/supertonic-3" with the files a vector-estimator variant needs, and the voice-style
// files, one at a time on request. `base` is the caller's directory, else "Models" in the
// synthesis cache root (created when missing).
//
// Every operation looks at the disk first and fetches only what is missing; a file or bundle
// that exists is trusted as it is. Transfers, listing, retries and offline mode are ModelHub's,
// which fills a bundle beside its place and renames it in only once complete, so a transfer
// cut short never leaves a bundle that counts as present. Stateless; any thread.
namespace Supertonic3ResourceDownloader {

// The model folder, once every required file of `veVariant` ("dyn-<q>", "ane-<q>", or none
// for the Float16 estimator) is there. A failed fetch throws Supertonic3Error::downloadFailed
// with the underlying text; a cache root that cannot be made, the file system's error.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant, ProgressHandler progressHandler = {});

// The style file of `voice`, fetched alone when missing (downloadFailed "voice <raw>: ..." or
// "voice <raw> missing after download").
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         ProgressHandler progressHandler = {});

// `downloadVoiceStyle`, then `Supertonic3VoiceStyle::load`.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     ProgressHandler progressHandler = {});

}  // namespace Supertonic3ResourceDownloader

}  // namespace sonalith
