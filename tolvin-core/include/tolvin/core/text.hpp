#pragma once
// Byte and text helpers shared by every library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvin::core {

// False for the characters the quoted form writes as \u{hex}: the general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the ASCII space excepted), and
// the grapheme extenders, which would otherwise merge into the quote or the
// character before them and hide it.
bool printable(char32_t c);

// The quoted ("debug") form of a text: double quotes around it, backslash
// escapes for ", \, newline, carriage return, tab and NUL, every other
// character that is not printable() as \u{hex}. Invalid UTF-8 bytes are shown
// as \x{hex}.
std::string quoted(std::string_view text);

// Text from outside (mail, reports, peers, stored records) made safe for a
// terminal: control characters escaped as in quoted(), no surrounding quotes.
std::string escape_controls(std::string_view text);

// JSON text (as a writer made it) with the characters that would reach a
// terminal raw written as \u escapes: C1 controls, DEL and the bidirectional
// controls (U+202E makes "gpj.exe" read "exe.jpg"), and U+2028/U+2029. A
// JSON reader reads back the same text.
std::string json_terminal_safe(std::string_view json);

// Lower-case hex of bytes, and its inverse (nullopt on odd length or a non-hex digit).
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);

// Decodes the UTF-8 sequence at s[i]: its length, or 0 when the bytes there
// are not a well-formed sequence (overlongs, surrogates, > U+10FFFF refused).
size_t utf8_next(std::string_view s, size_t i, char32_t* cp);
bool valid_utf8(std::string_view s);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// UTF-8 decoding in which each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII letters A to Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equal when lower-casing A to Z makes them so.
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_ws(std::string_view text);

// The number of characters (Unicode scalar values) of a text; each byte of
// an invalid sequence counts as one.
size_t char_count(std::string_view text);
// The text with blanks after it (pad_end) or before it (pad_start) up to
// `width` characters; a longer text is left whole.
std::string pad_end(std::string_view text, size_t width);
std::string pad_start(std::string_view text, size_t width);

}  // namespace tolvin::core
