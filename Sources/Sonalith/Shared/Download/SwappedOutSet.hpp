#pragma once

#include "Sonalith/Shared/Download/SwapRecord.hpp"

#include <filesystem>

namespace sonalith {

// Settles the old set that a replacement swapped out, `old` (at "<set>.replacement"), into the
// new set at `repoFolder`, so that it can go without taking anything of the user's with it. The
// user may have saved into the set while it was replaced: into the old set until the swap (after
// the carry-over had linked that folder's entries into the new set), into the new one since. So
// the old set is walked once more, and of each entry:
//  - the listing's files and the transfers' leftovers of them go (the new set holds the
//    registry's);
//  - an entry of the user's that is the very one the carry-over linked over, unchanged since, or
//    that the new set holds as that very entry, goes (the new set holds it, or the user replaced
//    or removed it there since the swap);
//  - one the new set lacks (saved or renamed into the old set after its folder's carry-over) is
//    moved into the new set, a folder with what it holds but what goes of it;
//  - one the new set holds as another entry takes the place of that entry when that is still the
//    copy carried over before (an editor's save: a new file renamed over the old one), and goes
//    when the new set's was saved there since the swap, later;
//  - folders go once they are empty.
// A file the user removed from the old set after its carry-over comes back. What cannot be
// settled (a save where the new set now holds a folder) stays, and nothing of the user's is
// lost. Every change passes the step hook, and a kill at any step is settled by a later call with
// the same record. Throws SetReplacementError::swappedOutStays naming what stays and why.
void settleSwappedOutSet(const std::filesystem::path& old, const std::filesystem::path& repoFolder,
                         const SwapRecord& record);

}  // namespace sonalith
