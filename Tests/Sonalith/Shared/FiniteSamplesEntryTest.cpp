// The engines' ways in for a recording that is a file or a sample source: each one refuses a
// recording holding a NaN, naming the sample, because the audio layer they all read through
// (file reading, the converter, the sample sources) refuses it. Before, these gave results
// computed from garbage with no error at all.
#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/AudioValidation.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Fixture.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/LSEENDModelSet.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// The one NaN lies inside the 48000 samples each recording holds, and the expected messages spell
// this index out as 12345.
constexpr size_t kBadSample = 12345;

// What an entry point is given: three seconds at 16 kHz with a NaN at `kBadSample`, as samples and
// as a float WAV file, and a folder for the models it loads.
struct Recording {
    std::vector<float> samples;
    fs::path wav;
    fs::path models;
};

// The text of the error `call` throws (its standard streams kept out of the test's output); a
// note when it throws none.
std::string refusalOf(const std::function<void()>& call) {
    // Stays as it is when call returns normally, so an entry point that accepts the NaN fails the
    // comparison with a readable value.
    std::string refusal = "no refusal";
    (void)testing::captureStandardStreams([&] {
        try {
            call();
        } catch (const std::exception& error) {
            refusal = error.what();
        }
    });
    return refusal;
}

// Offline mode for the scope: the sets are on disk and nothing may be fetched.
struct OfflineMode {
    OfflineMode() { ModelHub::setOfflineMode(true); }
    // Resets to false on leaving the scope, not to whatever mode was set before.
    ~OfflineMode() { ModelHub::setOfflineMode(false); }
};

OfflineDiarizerManager offlineDiarizer(const fs::path& models) {
    // Writes a model set into the diarizer repo's folder under models before preparing from
    // models.
    testsupport::writeOfflineDiarizerSet(models / Repo(Repo::diarizer).folderName());
    // Offline mode lasts only while the models are prepared and ends before the manager is
    // returned.
    const OfflineMode offline;
    OfflineDiarizerManager manager;
    manager.prepareModels(models);
    return manager;
}

AsrManager parakeet(const fs::path& models) {
    // The version 3 set is written to, and loaded from, the same folder.
    const fs::path folder = models / testsupport::parakeetFolderName(testsupport::ParakeetSetVersion::v3);
    testsupport::writeParakeetSet(folder, testsupport::ParakeetSetVersion::v3);
    const OfflineMode offline;
    return AsrManager(ASRConfig::defaultConfig(), AsrModels::load(folder));
}

std::string readRefusal(const fs::path& wav) {
    return "Cannot read audio file \"" + wav.string() + "\": sample 12345 is not a finite number";
}

// The expected text for the file entries whose read fails during processing: readRefusal's text
// behind two fixed prefixes.
std::string sourceRefusal(const fs::path& wav) { return "Processing failed: Failed while reading audio: " + readRefusal(wav); }

struct EntryCase {
    const char* name;
    // Runs the entry point on the recording and returns the error text it ends in.
    std::function<std::string(const Recording&)> refusal;
    // Builds the text that entry point must give; several cases need the recording's WAV path for
    // it.
    std::function<std::string(const Recording&)> expected;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class FiniteSamplesEntryTest : public testing::StyleTTS2RegistryTest, public ::testing::WithParamInterface<EntryCase> {
protected:
    Recording recording() const {
        // 48000 samples at 16000 Hz make the three seconds. The WAV goes under home_ and the
        // models under root(), both from the fixture base.
        Recording made{std::vector<float>(48000), home_.path() / "nan.wav", root() / "models"};
        // A finite sine of amplitude 0.3, so the NaN is the only non-finite value.
        for (size_t i = 0; i < made.samples.size(); ++i) made.samples[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
        made.samples[kBadSample] = testsupport::kNaNFloat;
        // Written as 32-bit float so the NaN can be stored in the file, which an integer encoding
        // could not do.
        audioio::writeWavFile(made.wav, 16000, 1, made.samples, audioio::WavEncoding::float32);
        return made;
    }
};

TEST_P(FiniteSamplesEntryTest, refusesARecordingHoldingANaNNamingTheSample) {
    const Recording given = recording();
    EXPECT_EQ(GetParam().refusal(given), GetParam().expected(given));
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, FiniteSamplesEntryTest,
    ::testing::Values(
        EntryCase{"offlineDiarizerFile",
                  [](const Recording& r) {
                      return refusalOf([&] { (void)offlineDiarizer(r.models).process(r.wav); });
                  },
                  [](const Recording& r) { return sourceRefusal(r.wav); }},
        EntryCase{"offlineDiarizerSampleSource",
                  [](const Recording& r) {
                      // Given the samples in memory, the refusal carries no file path and no
                      // processing prefixes.
                      return refusalOf([&] {
                          (void)offlineDiarizer(r.models).process(ArrayAudioSampleSource(r.samples), 0.0);
                      });
                  },
                  [](const Recording&) { return std::string("Invalid audio: sample 12345 is not a finite number"); }},
        EntryCase{"ctcKeywordSpotter",
                  [](const Recording& r) {
                      testsupport::writeCtcSet(r.models / "ctc");
                      // This spotter takes samples directly, so its message has no path and ends
                      // with a period.
                      const CtcKeywordSpotter spotter(CtcModels::loadDirect(r.models / "ctc", CtcModelVariant::ctc110m),
                                                      testsupport::kCtcBlankId);
                      return refusalOf([&] { (void)spotter.spotKeywordsWithLogProbs(r.samples, CustomVocabularyContext{}); });
                  },
                  [](const Recording&) {
                      return std::string("Invalid audio data provided: sample 12345 is not a finite number.");
                  }},
        EntryCase{"parakeetFromDisk",
                  [](const Recording& r) {
                      AsrManager manager = parakeet(r.models);
                      TdtDecoderState state(2);
                      return refusalOf([&] { (void)manager.transcribeFromDisk(r.wav, state); });
                  },
                  [](const Recording& r) { return sourceRefusal(r.wav); }},
        EntryCase{"lseendFile",
                  [](const Recording& r) {
                      LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(
                          testsupport::writeLSEENDBundle(r.models / "LSEEND.mlmodelc")));
                      // For this file entry point the message is readRefusal's text without the
                      // processing prefixes.
                      return refusalOf([&] { (void)diarizer.processComplete(r.wav, std::nullopt, true, {}); });
                  },
                  [](const Recording& r) { return readRefusal(r.wav); }},
        EntryCase{"styleTts2Reference",
                  [](const Recording& r) {
                      StyleTTS2Manager manager;
                      // initialize runs before referenceMel, whose failure puts a prefix in front
                      // of the read refusal.
                      manager.initialize();
                      return refusalOf([&] { (void)manager.referenceMel(r.wav); });
                  },
                  [](const Recording& r) { return "StyleTTS2 reference audio could not be loaded: " + readRefusal(r.wav); }},
        EntryCase{"validateAudio",
                  [](const Recording& r) {
                      const AudioValidationResult result = AudioValidation::validateAudio(r.samples);
                      // validateAudio reports rather than throws. The first issue of an invalid
                      // result is compared, and a valid result reads as "valid" so the comparison
                      // fails.
                      return result.isValid ? std::string("valid") : result.issues.at(0);
                  },
                  [](const Recording&) { return std::string("Audio not finite (sample 12345 is not a finite number)"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
