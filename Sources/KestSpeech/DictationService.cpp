/*
 * Answers decoded requests one at a time: run takes each request from the reader, hands it to
 * handle and writes the reply, and stops when input ends or the reply can no longer be written.
 * handle picks status, prepare or warmOrTranscribe by the method string and catches everything, so
 * each request gets exactly one reply. The recognizer_ member is the state shared across requests:
 * prepare replaces it after a download, warmOrTranscribe fills it from the cache when it is empty,
 * and transcribe uses it. Every failure goes through errorReply, which logs the detailed reason
 * and replies only with serviceErrorText.
 */
#include "KestSpeech/DictationService.hpp"

#include "KestSpeech/ClipDecoding.hpp"
#include "KestSpeech/ModelEndpoint.hpp"
#include "KestSpeech/ReplyWriter.hpp"
#include "KestSpeech/RequestReader.hpp"
#include "KestSpeech/TranscriptCut.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <exception>

namespace kest {
namespace {

// Built on the first call and shared by every later one.
const sonalith::AppLogger& logger() {
    static const sonalith::AppLogger instance("DictationService");
    return instance;
}

// The reply carries only the service's own text; the reason goes to standard error, or nobody
// could tell a full disk from a refused download or a clip cut short.
Reply errorReply(const Request& request, const std::string& reason, std::optional<bool> installed = std::nullopt) {
    logger().error(reason);
    return Reply{.id = request.id, .installed = installed, .error = serviceErrorText};
}

// Rethrowing is the way to reach the captured exception's message: a std::exception gives its
// what() through printableText, and anything else gives a fixed phrase.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return sonalith::printableText(e.what());
    } catch (...) {
        return "unknown error";
    }
}

// For instance "Warm failed" and the folder /m give "Warm failed: the model set is not installed
// in /m".
std::string noSetReason(const std::string& failed, const std::filesystem::path& folder) {
    return failed + ": the model set is not installed in " + sonalith::printableText(folder.string());
}

// Offline mode is lifted only for the duration of one "prepare", whatever way it ends.
class OnlineWindow {
public:
    explicit OnlineWindow(DictationEngine& engine) : engine_(engine) { engine_.setOfflineMode(false); }
    ~OnlineWindow() { engine_.setOfflineMode(true); }
    // Copying is deleted so that only one destructor ever switches offline mode back on.
    OnlineWindow(const OnlineWindow&) = delete;
    OnlineWindow& operator=(const OnlineWindow&) = delete;

private:
    DictationEngine& engine_;
};

}  // namespace

DictationService::DictationService(DictationEngine& engine) : engine_(engine) {}

void DictationService::run(RequestReader& reader, ReplyWriter& writer) {
    // Set before the first request; after this, only an OnlineWindow inside prepare switches it
    // off.
    engine_.setOfflineMode(true);
    // The loop ends when next() gives no value: end of input, an overlong line, or a line that
    // does not decode.
    while (const auto request = reader.next()) {
        if (!writer.write(handle(*request))) return;  // nobody is reading any more
    }
}

Reply DictationService::handle(const Request& request) {
    try {
        // The folder is fetched inside the try, so a throwing modelsFolder is still answered by
        // the catch below.
        const auto folder = engine_.modelsFolder();
        if (request.method == "status") return status(request, folder);
        if (request.method == "prepare") return prepare(request);
        if (request.method == "warm" || request.method == "transcribe") return warmOrTranscribe(request, folder);
        // Any other method, an empty one included, gets the generic error reply.
        return errorReply(request, "Unknown method \"" + sonalith::printableText(request.method, 200) + "\"");
    } catch (...) {
        return errorReply(request, "Request failed: " + describe(std::current_exception()));
    }
}

Reply DictationService::status(const Request& request, const std::filesystem::path& folder) {
    // No recogniser is loaded here; installed only reports whether the set is on disk.
    return Reply{.id = request.id, .installed = engine_.modelsExist(folder)};
}

Reply DictationService::prepare(const Request& request) {
    if (!request.modelEndpoint) return errorReply(request, "Prepare failed: the request names no modelEndpoint");
    if (!isAcceptedModelEndpoint(*request.modelEndpoint)) {
        // The endpoint itself stays out of the log: a refused one may hold a user's password.
        return errorReply(request, std::string("Prepare failed: modelEndpoint must be an https URL with a host and ") +
                                       "the path /api/local-models/hub, without user, password, query or fragment");
    }
    // The registry address is set even when the download below then fails.
    engine_.setRegistryBaseUrl(*request.modelEndpoint);
    // The new recogniser waits in a local and moves into recognizer_ only on success, so a failed
    // prepare keeps whatever recogniser was loaded before.
    std::unique_ptr<DictationRecognizer> loaded;
    try {
        const OnlineWindow online(engine_);
        loaded = engine_.downloadAndLoad();
    } catch (...) {
        return errorReply(request, "Prepare failed: " + describe(std::current_exception()));
    }
    recognizer_ = std::move(loaded);
    return Reply{.id = request.id, .installed = true};
}

Reply DictationService::warmOrTranscribe(const Request& request, const std::filesystem::path& folder) {
    const std::string failed = request.method == "warm" ? "Warm failed" : "Transcribe failed";
    // Checked before loading, so a missing set is reported without calling loadFromCache.
    if (!engine_.modelsExist(folder)) return errorReply(request, noSetReason(failed, folder));
    // A recogniser loaded once, here or by prepare, is reused by every later warm or transcribe.
    if (!recognizer_) {
        try {
            recognizer_ = engine_.loadFromCache();
        } catch (...) {
            return errorReply(request, failed + ": " + describe(std::current_exception()));
        }
    }
    // warm is done once the recogniser is held; it transcribes nothing.
    if (request.method == "warm") return Reply{.id = request.id, .installed = true};
    return transcribe(request, folder);
}

Reply DictationService::transcribe(const Request& request, const std::filesystem::path& folder) {
    try {
        // Every error reply here says installed is true, because warmOrTranscribe has already
        // found the set.
        if (!request.pcm) return errorReply(request, "Transcribe failed: the request has no pcm", true);
        std::string refusal;
        // When no bytes come back, decodeClipBytes has written its reason into refusal.
        const auto bytes = decodeClipBytes(*request.pcm, &refusal);
        if (!bytes) return errorReply(request, "Transcribe failed: " + refusal, true);
        // The set is checked again just before the recogniser runs.
        if (!engine_.modelsExist(folder)) return errorReply(request, noSetReason("Transcribe failed", folder), true);
        const auto samples = samplesFromPcm16(*bytes);
        const std::string text = recognizer_->transcribe(samples);
        // The transcript is cut to transcriptCharacterLimit characters before it goes into the
        // reply.
        return Reply{.id = request.id, .installed = true, .text = cutToCharacters(text, transcriptCharacterLimit)};
    } catch (...) {
        return errorReply(request, "Transcribe failed: " + describe(std::current_exception()), true);
    }
}

}  // namespace kest
