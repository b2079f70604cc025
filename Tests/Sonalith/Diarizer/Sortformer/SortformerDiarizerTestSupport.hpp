#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Support/SortformerModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sonalith::sortformertest {

using Range = std::pair<std::int64_t, std::int64_t>;

// A turn of slot `slot` covering output frames [first, last]: the tone runs from the middle of
// frame `first` to the middle of frame `last`; the analysis windows of both halves reach it.
inline testsupport::SortformerTurn framesOf(int slot, std::int64_t first, std::int64_t last) {
    return {first * 1280 + 640, last * 1280 + 640, slot};
}

// 96,000 samples (6 s, eleven chunks and a seven-frame tail): slot 0 in frames 5-20, slot 2 in
// 30-50, slot 1 in 55-64.
inline std::vector<float> threeSpeakerClip() {
    return testsupport::sortformerToneAudio(96000, {framesOf(0, 5, 20), framesOf(2, 30, 50), framesOf(1, 55, 64)});
}

inline std::vector<Range> finalizedRanges(const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<Range> ranges;
    const auto speakers = timeline.speakers();
    const auto found = speakers.find(slot);
    if (found == speakers.end()) return ranges;
    for (const auto& s : found->second->finalizedSegments()) ranges.emplace_back(s.startFrame, s.endFrame);
    return ranges;
}

// A diarizer on the tiny streaming bundle.
class SortformerDiarizerFixture : public ::testing::Test {
protected:
    SortformerModels tinyModels(const testsupport::SortformerBundleOptions& options = {}) {
        const auto bundle = testsupport::writeSortformerStreamingBundle(folder.path() / "Tiny.mlmodelc", options);
        return SortformerModels(SortformerConfig::defaultPreset(), ml::Model::load(bundle), 0.0);
    }
    std::unique_ptr<SortformerDiarizer> readyDiarizer(const testsupport::SortformerBundleOptions& options = {}) {
        auto diarizer = std::make_unique<SortformerDiarizer>();
        diarizer->initialize(tinyModels(options));
        return diarizer;
    }

    testsupport::TemporaryDirectory folder;
};

}  // namespace sonalith::sortformertest
