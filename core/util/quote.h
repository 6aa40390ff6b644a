#pragma once
// Texts quoted for messages. Every message that shows a text of the caller's
// (an option value, a JSON string or key, a document's kind) quotes it here,
// so that a text looks the same in every message and nothing invisible or
// unprintable reaches the reader raw.
#include <string>
#include <string_view>

namespace tq {

// Printable as messages show it: every code point except those of the
// general categories Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp and Zs, the
// blank U+0020 excepted. The categories are those of Unicode 14.0, fixed so
// that messages never depend on the interpreter or library at hand.
bool is_printable(char32_t cp);

// `s` between double quotes. Inside, '"' and '\' get a backslash; tab,
// carriage return, line feed and NUL are written \t, \r, \n and \0; every
// other unprintable code point is written \u{hex} (lower-case hex, no
// leading zeros); single quotes and printable non-ASCII code points stay as
// they are. A byte that starts no valid UTF-8 sequence is written \x{hex}
// without braces (\xff), one byte at a time.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

}  // namespace tq
