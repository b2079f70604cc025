// libFuzzer target: the Mandarin dictionary and segmenter readers must refuse any broken file
// with their LoadError and never read outside it. The first byte picks the reader; for the
// segmenter tables the next two bytes cut the rest into the start, transition and emission
// files, and tables that load segment a short text and must write themselves back exactly.
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace sonalith;

namespace {

void fuzzDictionary(std::string_view data, bool singles) {
    try {
        if (singles) {
            (void)MandarinPinyinDict(MandarinPinyinDict::Phrases{}, MandarinPinyinDict::parseSingles(data));
        } else {
            (void)MandarinPinyinDict(MandarinPinyinDict::parsePhrases(data), MandarinPinyinDict::Singles{});
        }
    } catch (const MandarinPinyinDict::LoadError&) {
    }
}

void checkRoundTrip(const MandarinJiebaHmmTables& tables) {
    const MandarinJiebaHmmTables::EncodedTables files = tables.encoded();
    const MandarinJiebaHmmTables again(files.start, files.trans, files.emit);
    const MandarinJiebaHmmTables::EncodedTables filesAgain = again.encoded();
    if (filesAgain.start != files.start || filesAgain.trans != files.trans || filesAgain.emit != files.emit) std::abort();
}

void fuzzJiebaHmm(std::string_view data) {
    if (data.size() < 2) return;
    const size_t startSize = std::min<size_t>(static_cast<uint8_t>(data[0]) % 24, data.size() - 2);
    const size_t transSize = std::min<size_t>(static_cast<uint8_t>(data[1]) % 72, data.size() - 2 - startSize);
    const std::string_view rest = data.substr(2);
    try {
        const MandarinJiebaHmmTables tables(rest.substr(0, startSize), rest.substr(startSize, transSize),
                                            rest.substr(startSize + transSize));
        checkRoundTrip(tables);
        const MandarinJiebaHmm hmm(tables);
        const std::string text = "北京很好\u00E9e\u0301甲乙" + std::string(rest.substr(0, std::min<size_t>(rest.size(), 16)));
        std::string joined;
        for (const std::string& word : hmm.segment(text)) joined += word;
        if (joined != text) std::abort();
    } catch (const MandarinJiebaHmmTables::LoadError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: fuzzDictionary(bytes, true); break;
    case 1: fuzzDictionary(bytes, false); break;
    default: fuzzJiebaHmm(bytes); break;
    }
    return 0;
}
