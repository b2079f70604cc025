/*
 * Maps each CtcModelVariant to its raw value, display name and repository through one static table
 * indexed by the enumerator's value. Lookup by raw value scans the same table.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace sonalith {
namespace {

struct VariantRow {
    CtcModelVariant variant;
    std::string rawValue;
    std::string displayName;
    Repo::Case repo;
};

const std::array<VariantRow, 2>& rows() {
    static const std::array<VariantRow, 2> table{
        VariantRow{CtcModelVariant::ctc110m, "ctc110m", "Parakeet CTC 110M (hybrid)", Repo::parakeetCtc110m},
        VariantRow{CtcModelVariant::ctc06b, "ctc06b", "Parakeet CTC 0.6B (pure)", Repo::parakeetCtc06b},
    };
    return table;
}

// The enumerator's value is the row index, so the table rows must stay in declaration order.
const VariantRow& row(CtcModelVariant variant) { return rows()[static_cast<size_t>(variant)]; }

}  // namespace

const std::string& rawValue(CtcModelVariant variant) { return row(variant).rawValue; }
const std::string& displayName(CtcModelVariant variant) { return row(variant).displayName; }
Repo repo(CtcModelVariant variant) { return row(variant).repo; }

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text) {
    for (const VariantRow& entry : rows()) {
        if (entry.rawValue == text) return entry.variant;
    }
    return std::nullopt;
}

const std::array<CtcModelVariant, 2>& allCtcModelVariants() {
    static const std::array<CtcModelVariant, 2> variants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return variants;
}

}  // namespace sonalith
