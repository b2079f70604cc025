#pragma once

#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <optional>

// Puts StyleTTS2's files on disk before anything loads them: the eight default models and the
// token-bucket models (folder "styletts2" of the models root), the neural G2P assets (folder
// "kokoro" of the models root) and the pronunciation lexicon ("kokoro" of the default root).
//
// Every operation looks at the disk first and fetches only what is missing; a name that exists
// is trusted. Models come through ModelHub, which fills each bundle beside its place and renames
// it in once complete, so a transfer cut short never leaves a bundle that counts as present.
// Every fetch is refused in offline mode (reported as downloadFailed). `directory` is the models
// root; absent means "Models" in the synthesis cache. Stateless; any thread.
namespace sonalith::StyleTTS2ResourceDownloader {

// The StyleTTS2 model folder, "<root>/styletts2", once the eight default models are in it.
// A failed fetch throws StyleTTS2Error::downloadFailed with the underlying text.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          ProgressHandler progressHandler = {});

// The two models of token bucket `t` (64, 128 or 256; noBucketAvailable otherwise) in
// `modelFolder`. A failure is downloadFailed "bucket T=<t> bundle <name> — <underlying>".
void ensureBucket(int t, const std::filesystem::path& modelFolder);

// The "kokoro" folder of `directory` (else of the default root) holding "us_lexicon_cache.json",
// written whole. downloadFailed "us_lexicon_cache.json: <underlying>" when it cannot be had.
std::filesystem::path ensureLexiconCache(const std::optional<std::filesystem::path>& directory = std::nullopt);

// "<root>/kokoro" with the G2P encoder, decoder and vocabulary; returns that folder.
// downloadFailed "kokoro G2P assets: <underlying>".
std::filesystem::path ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                      ProgressHandler progressHandler = {});

}  // namespace sonalith::StyleTTS2ResourceDownloader
