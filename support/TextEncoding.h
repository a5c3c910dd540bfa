#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvar {

// Text is UTF-8 inside the program, but messages may carry bytes from outside (a daemon's
// output, a file name) that are not. These helpers never fail on such bytes.

// One character at the start of a text: the length of its UTF-8 sequence and its code point.
// Length 0 when the bytes there are not UTF-8 (a stray or missing continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF) or the text is empty.
struct TUtf8Character {
  std::size_t length = 0;
  char32_t code = 0;
};
TUtf8Character DecodeUtf8(std::string_view pText);
// Appends the code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& pText, char32_t pCode);

// The text unchanged when it is valid UTF-8; otherwise every invalid byte sequence is replaced
// by U+FFFD, so that the files and log entries the program writes stay valid UTF-8.
std::string ToValidUtf8(std::string_view pText);
// The same, in place; the text is only touched when it is not valid.
void MakeValidUtf8(std::string& pText);

// The length the text would have in UTF-16 code units: 2 for a character beyond U+FFFF, 1 for
// any other character and 1 for each byte that is not part of a valid sequence (it would become
// U+FFFD).
std::size_t Utf16Length(std::string_view pText);

// The text as it may be shown on a terminal or written into a log line: every control
// character is shown escaped, so that bytes from outside (a daemon's answer, a settings value)
// cannot move the cursor, recolour or retitle the administrator's terminal. C0 controls and
// DEL become "\x1b", C1 controls (U+0080..U+009F) "\u009b", bytes that are not UTF-8 "\xff".
// With pKeepLineBreaks, tab, line feed and carriage return stay as they are (multi-line log
// entries); without, they are escaped too (one-line reports).
std::string EscapeControlCharacters(std::string_view pText, bool pKeepLineBreaks);

}  // namespace qelvar
