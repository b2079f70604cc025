#pragma once

#include <span>
#include <vector>

namespace sonalith {

// Matches the speaker slots of one offline window to the slots found so far: over the frames
// where the window overlaps what is known, it tries every permutation of the window's slots and
// keeps the one whose slots agree most with the known ones (sum of probability products).
namespace SortformerSpeakerStitcher {

// Entry w is the global slot that window slot w belongs to. Frame-major inputs of `frames`
// frames; the identity when there are no frames or an array is too short. Among equal totals
// the permutation visited first (the identity first) wins.
std::vector<int> alignment(std::span<const float> global, std::span<const float> window, int frames, int numSpeakers);

}  // namespace SortformerSpeakerStitcher

}  // namespace sonalith
