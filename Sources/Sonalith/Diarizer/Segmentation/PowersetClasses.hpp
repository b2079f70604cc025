#pragma once

#include <array>
#include <cstddef>

namespace sonalith::PowersetClasses {

// The powerset classes of the segmentation models, shared by the streaming and the offline
// diarizer: class index -> which of the three local speaker slots are active in that class.
// The first seven are the classes of a model that lets at most two speakers talk at once; the
// eighth has all three.
inline constexpr size_t localSpeakers = 3;
inline constexpr std::array<std::array<bool, localSpeakers>, 8> activeSpeakers{{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
    {true, true, true},
}};

}  // namespace sonalith::PowersetClasses
