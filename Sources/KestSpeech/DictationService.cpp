#include "KestSpeech/DictationService.hpp"

#include "KestSpeech/ClipDecoding.hpp"
#include "KestSpeech/ModelEndpoint.hpp"
#include "KestSpeech/ReplyWriter.hpp"
#include "KestSpeech/RequestReader.hpp"
#include "KestSpeech/TranscriptCut.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <exception>

namespace kest {
namespace {

const sonalith::AppLogger& logger() {
    static const sonalith::AppLogger instance("DictationService");
    return instance;
}

Reply errorReply(const Request& request, std::optional<bool> installed = std::nullopt) {
    return Reply{.id = request.id, .installed = installed, .error = serviceErrorText};
}

// Offline mode is lifted only for the duration of one "prepare", whatever way it ends.
class OnlineWindow {
public:
    explicit OnlineWindow(DictationEngine& engine) : engine_(engine) { engine_.setOfflineMode(false); }
    ~OnlineWindow() { engine_.setOfflineMode(true); }
    OnlineWindow(const OnlineWindow&) = delete;
    OnlineWindow& operator=(const OnlineWindow&) = delete;

private:
    DictationEngine& engine_;
};

}  // namespace

DictationService::DictationService(DictationEngine& engine) : engine_(engine) {}

void DictationService::run(RequestReader& reader, ReplyWriter& writer) {
    engine_.setOfflineMode(true);
    while (const auto request = reader.next()) {
        if (!writer.write(handle(*request))) return;  // nobody is reading any more
    }
}

Reply DictationService::handle(const Request& request) {
    try {
        const auto folder = engine_.modelsFolder();
        if (request.method == "status") return status(request, folder);
        if (request.method == "prepare") return prepare(request);
        if (request.method == "warm" || request.method == "transcribe") return warmOrTranscribe(request, folder);
    } catch (...) {
        // Whatever failed, the reply carries only the service's own error text.
    }
    return errorReply(request);
}

Reply DictationService::status(const Request& request, const std::filesystem::path& folder) {
    return Reply{.id = request.id, .installed = engine_.modelsExist(folder)};
}

Reply DictationService::prepare(const Request& request) {
    if (!request.modelEndpoint || !isAcceptedModelEndpoint(*request.modelEndpoint)) return errorReply(request);
    engine_.setRegistryBaseUrl(*request.modelEndpoint);
    std::unique_ptr<DictationRecognizer> loaded;
    try {
        const OnlineWindow online(engine_);
        loaded = engine_.downloadAndLoad();
    } catch (const std::exception& error) {
        // The reply carries only the service's own text; the reason goes to standard error,
        // or nobody could tell a full disk from a refused download.
        logger().error(std::string("Prepare failed: ") + error.what());
        return errorReply(request);
    } catch (...) {
        logger().error("Prepare failed: unknown error");
        return errorReply(request);
    }
    recognizer_ = std::move(loaded);
    return Reply{.id = request.id, .installed = true};
}

Reply DictationService::warmOrTranscribe(const Request& request, const std::filesystem::path& folder) {
    if (!engine_.modelsExist(folder)) return errorReply(request);
    if (!recognizer_) {
        try {
            recognizer_ = engine_.loadFromCache();
        } catch (...) {
            return errorReply(request);
        }
    }
    if (request.method == "warm") return Reply{.id = request.id, .installed = true};
    return transcribe(request, folder);
}

Reply DictationService::transcribe(const Request& request, const std::filesystem::path& folder) {
    try {
        if (!request.pcm) return errorReply(request, true);
        const auto bytes = decodeClipBytes(*request.pcm);
        if (!bytes) return errorReply(request, true);
        if (!engine_.modelsExist(folder)) return errorReply(request, true);
        const auto samples = samplesFromPcm16(*bytes);
        const std::string text = recognizer_->transcribe(samples);
        return Reply{.id = request.id, .installed = true, .text = cutToCharacters(text, transcriptCharacterLimit)};
    } catch (...) {
        return errorReply(request, true);
    }
}

}  // namespace kest
