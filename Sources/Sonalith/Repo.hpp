#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// One model repository of the registry, and where its files live locally.
//
// `rawValue` is "Quenwave/" + `name`; `remotePath` is the registry repository (no
// sub-folder); `subPath` the folder inside that repository holding this case's files;
// `folderName` the folder under the models directory (it may hold a slash: a nested folder).
// Values compare equal exactly when they are the same case.
class Repo {
public:
    enum Case : int {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        styletts2,
        supertonic3,
    };
    static constexpr std::size_t caseCount = 32;

    constexpr Repo(Case value) : value_(value) {}  // NOLINT: a case is a Repo

    // The case whose raw value is exactly `rawValue` (case-sensitive); none otherwise.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    // All cases in declaration order.
    static const std::array<Repo, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    const std::string& name() const;
    const std::string& rawValue() const;
    const std::string& remotePath() const;
    const std::optional<std::string>& subPath() const;
    const std::string& folderName() const;

    friend constexpr bool operator==(Repo a, Repo b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::Repo> {
    std::size_t operator()(sonalith::Repo repo) const noexcept { return std::hash<int>{}(repo.value()); }
};
