/*
 * Maps each of the seven stage cases to its raw name and its compiled bundle name through one
 * table indexed by the case's integer value. Parsing a raw name is delegated to caseWithRawValue,
 * and allCases hands out one shared array in enum order.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneStage.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"
#include "Sonalith/ModelNames.hpp"

namespace sonalith {
namespace {

struct StageRow {
    std::string_view rawValue;
    std::string_view bundleName;
};

// Row i belongs to the case whose value is i. For example, prosody is 3, so rawValue and
// bundleName read the fourth row. Reordering the rows or the enum without the other would swap
// names between stages.
constexpr std::array<StageRow, KokoroAneStage::caseCount> stageRows{{
    {"albert", ModelNames::KokoroAne::albert},
    {"postAlbert", ModelNames::KokoroAne::postAlbert},
    {"alignment", ModelNames::KokoroAne::alignment},
    {"prosody", ModelNames::KokoroAne::prosody},
    {"noise", ModelNames::KokoroAne::noise},
    {"vocoder", ModelNames::KokoroAne::vocoder},
    {"tail", ModelNames::KokoroAne::tail},
}};

}  // namespace

std::optional<KokoroAneStage> KokoroAneStage::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<KokoroAneStage>(rawValue);
}

// The function-local static array means every caller gets a reference to the same array, which
// lists the cases in the order the chain runs.
const std::array<KokoroAneStage, KokoroAneStage::caseCount>& KokoroAneStage::allCases() {
    static constexpr std::array<KokoroAneStage, caseCount> cases{albert, postAlbert, alignment, prosody,
                                                                 noise,  vocoder,    tail};
    return cases;
}

std::string_view KokoroAneStage::rawValue() const { return stageRows[static_cast<size_t>(value_)].rawValue; }

std::string_view KokoroAneStage::bundleName() const { return stageRows[static_cast<size_t>(value_)].bundleName; }

}  // namespace sonalith
