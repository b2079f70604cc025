#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace sonalith::testsupport {

// Tiny StyleTTS2 model bundles in the real layout, with the real file and feature names and
// shapes (F32, token and frame axes open). Each stage passes a slice of its first input through,
// so a bundle loads and runs; no audio is known in advance.
struct StyleTTS2SetOptions {
    std::set<std::string> omitBundles;  // bundle names left out
};

// The eight default bundles and the six bucket bundles in `folder`.
void writeStyleTTS2Models(const std::filesystem::path& folder, const StyleTTS2SetOptions& options = {});

// "Quenwave/StyleTTS-2-coreml" as the registry serves it: every bundle under
// "iteration_3/compiled".
void writeStyleTTS2Repository(const std::filesystem::path& root, const StyleTTS2SetOptions& options = {});

// "Quenwave/kokoro-82m-coreml" as far as StyleTTS2 reads it: the echoing English G2P pair,
// "g2p_vocab.json" and "us_lexicon_cache.json" at its root.
void writeStyleTTS2KokoroAssets(const std::filesystem::path& root);

}  // namespace sonalith::testsupport
