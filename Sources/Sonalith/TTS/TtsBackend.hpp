#pragma once

namespace sonalith {

// The engine's speech synthesisers, for applications that choose one by name.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

}  // namespace sonalith
