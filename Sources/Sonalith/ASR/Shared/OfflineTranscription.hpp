#pragma once

#include <string>

namespace sonalith {

// What an offline recogniser (Paraformer, SenseVoice) made of one clip. Their models take a
// fixed most of audio; a longer clip is cut to its start, and `isTruncated` says so, so a caller
// can tell the text from a transcript of the whole clip. A plain value.
struct OfflineTranscription {
    std::string text;
    bool isTruncated = false;  // the clip ran past the model's limit; the rest was not heard

    bool operator==(const OfflineTranscription&) const = default;
};

}  // namespace sonalith
