#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonalith {

// Outside text made safe to put in a log line or an error message: every byte of a control
// character (C0, DEL and the C1 range U+0080 to U+009F) or of a malformed UTF-8 sequence is
// written as "\xHH" (upper-case hex), so a file or a request cannot move the terminal's cursor,
// change its colours or split one message into several lines. Other text, backslashes included,
// is kept as it is.
//
// With `maxBytes`, only the leading scalars that fit in that many input bytes are kept and "…"
// marks the cut, so one huge line cannot flood the log.
std::string printableText(std::string_view text, size_t maxBytes = std::string_view::npos);

}  // namespace sonalith
