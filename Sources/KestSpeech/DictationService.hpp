#pragma once

#include "KestSpeech/DictationEngine.hpp"
#include "KestSpeech/ServiceMessages.hpp"

#include <memory>

namespace kest {

class RequestReader;
class ReplyWriter;

// The request loop of KestSpeech and its four methods: "status", "prepare", "warm" and
// "transcribe". Keeps one recogniser between requests and keeps the engine offline except
// while a "prepare" runs. A failed "prepare" logs its reason as an error through the engine's
// logger (standard error); replies never carry it. Handles one request at a time; not
// thread-safe.
class DictationService {
public:
    explicit DictationService(DictationEngine& engine);

    // Sets offline mode, then answers requests until the conversation ends.
    void run(RequestReader& reader, ReplyWriter& writer);

    // Builds the one reply of a decoded request. Never throws.
    Reply handle(const Request& request);

    bool holdsRecognizer() const { return recognizer_ != nullptr; }

private:
    Reply status(const Request& request, const std::filesystem::path& folder);
    Reply prepare(const Request& request);
    Reply warmOrTranscribe(const Request& request, const std::filesystem::path& folder);
    Reply transcribe(const Request& request, const std::filesystem::path& folder);

    DictationEngine& engine_;
    std::unique_ptr<DictationRecognizer> recognizer_;
};

}  // namespace kest
