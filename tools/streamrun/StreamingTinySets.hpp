#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::tools {

// The tiny model sets streamrun can try: one per streaming variant, and the Parakeet v3 set of
// the sliding-window recogniser.

// Every name `writeStreamingTinySet` takes: the streaming variants' raw values and "sliding-window".
std::vector<std::string> streamingTinySetNames();

// Where `writeStreamingTinySet` puts the set of `name`, under the models folder
// ("parakeet-eou-streaming/160ms").
std::filesystem::path streamingTinySetFolder(const std::string& name);

// Writes the tiny set of `name` where `streamrun --models <modelsDirectory>` reads it, and
// <modelsDirectory>/demo.wav, a clip the set understands ("hello world how are you"; the sliding
// window's: "the quick brown fox"); returns the set's folder.
std::filesystem::path writeStreamingTinySet(const std::string& name, const std::filesystem::path& modelsDirectory);

}  // namespace sonalith::tools
