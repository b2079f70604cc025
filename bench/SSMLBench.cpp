// SSML element parsing on texts of start tags left open ("<phoneme a<sub b<say-as c ..."), with
// one element at the end. Such a text once cost a search from every "<" to the far end: 200 KB
// took 20 s and the time grew with the square of the size. The time should now grow with the
// size: 4 MB once took hours. (Per byte it still rises a few times from 256 KB to 4 MB, where
// each search's UTF-16 copy of the text and its table of byte offsets, 10 bytes for each byte
// of text, are fresh pages that no longer fit the caches.)
//
//   BM_SSMLOpenStartTags/<bytes>   counter: bytes a second
#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string openStartTags(size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "<phoneme a<sub b<say-as c ";
    return text + "> <sub alias='end'>x</sub>";
}

void BM_SSMLOpenStartTags(benchmark::State& state) {
    const std::string text = openStartTags(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const auto tags = sonalith::SSMLTagParser::parse(text);
        if (tags.size() != 1) state.SkipWithError("the closing element was not found");
        benchmark::DoNotOptimize(tags);
    }
    state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(text.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_SSMLOpenStartTags)->RangeMultiplier(4)->Range(256 << 10, 4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
