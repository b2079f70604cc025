#pragma once

#include <string>
#include <vector>

namespace sonalith::testsupport {

// A name that a registry lists, built to forge log lines or to drive the terminal, and the form
// every message and log line must show it in (each control byte as "\xHH").
struct HostileName {
    const char* label;
    std::string raw;
    std::string shown;
};

inline std::vector<HostileName> hostileNames() {
    return {
        {"lineFeedAndALogPrefix", "voice\n[12:00:00.000] [INFO] [Sonalith.DownloadUtils] forged.bin",
         "voice\\x0A[12:00:00.000] [INFO] [Sonalith.DownloadUtils] forged.bin"},
        {"carriageReturn", "voice\r[12:00:00.000] [ERROR] forged.bin", "voice\\x0D[12:00:00.000] [ERROR] forged.bin"},
        {"escapeSequence", "voice\x1b[2K\x1b[1Aforged.bin", "voice\\x1B[2K\\x1B[1Aforged.bin"},
        {"c1ControlSequence", "voice\xc2\x9b" "2Kforged.bin", "voice\\xC2\\x9B2Kforged.bin"},
    };
}

// Whether `text` holds a control byte (C0 or DEL) that a terminal or a log reader would act on.
inline bool holdsControlByte(const std::string& text) {
    for (const unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace sonalith::testsupport
