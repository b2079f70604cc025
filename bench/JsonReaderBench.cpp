// Reading a token vocabulary in the text's order (readOrderedJson), as the Parakeet vocabulary
// loader does: ids written as an object ({"0": "t0", ...}) against the same tokens as an array.
// Both should grow linearly with the token count; an object once cost a walk over the members
// before each new one, minutes at 300,000 tokens.
#include "Platform/Base/JsonReader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

std::string objectVocabulary(int tokens) {
    std::string text = "{";
    for (int id = 0; id < tokens; ++id) text += "\"" + std::to_string(id) + "\": \"t" + std::to_string(id) + "\",";
    text.back() = '}';
    return text;
}

std::string arrayVocabulary(int tokens) {
    std::string text = "[";
    for (int id = 0; id < tokens; ++id) text += "\"t" + std::to_string(id) + "\",";
    text.back() = ']';
    return text;
}

void read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(sonalith::readOrderedJson(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["tokens"] = static_cast<double>(state.range(0));
}

void BM_OrderedObjectVocabulary(benchmark::State& state) { read(state, objectVocabulary(static_cast<int>(state.range(0)))); }
void BM_OrderedArrayVocabulary(benchmark::State& state) { read(state, arrayVocabulary(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_OrderedObjectVocabulary)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedArrayVocabulary)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
