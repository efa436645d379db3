#pragma once
// Text from AI apps, the service and the agents goes to the person's terminal only through
// `terminalSafe`: every control character (C0, DEL, C1), every bidirectional embedding, override
// or isolate and every byte that is not part of valid UTF-8 is written as a visible escape, so a
// text can't move the cursor, retitle the window, clear the screen or reorder what is shown.
#include <string>
#include <string_view>

namespace orvell {

// `text` with the characters above escaped: "\n", "\r", "\t" and "\\" for those, "\x1b" for any
// other control byte, "\u{202e}" for a control character beyond ASCII. A backslash is doubled,
// so an escape can't be forged.
std::string terminalSafe(std::string_view text);

}  // namespace orvell
