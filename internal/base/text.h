// Text helpers shared by the logger, the error messages and the parsers:
// UTF-8 decoding, the Unicode "printable" and "white space" classes, and the
// %q quoting of messages.
//
// Printable and white space follow the Unicode categories, not the C locale,
// so that quoting is the same whatever locale the agent runs in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardel {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid byte
};

// Decodes the UTF-8 sequence that starts at s[pos] (pos < s.size()). An
// invalid or truncated sequence, an overlong form, a surrogate or a value
// beyond U+10FFFF gives {kRuneError, 1}: each bad byte counts on its own.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of r (a surrogate or out-of-range value is
// written as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Whether every byte of s belongs to a well-formed UTF-8 sequence.
bool IsValidUTF8(std::string_view s);

// s with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// Tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// The %q form: s in double quotes, with a backslash before each double quote
// and backslash; \a \b \f \n \r \t \v for those control characters; \x and
// two lower-case hex digits for other control characters and for bytes that
// are not valid UTF-8; \u and four or \U and eight hex digits for other
// non-printable characters; printable non-ASCII characters unchanged.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// One character in single quotes with the escapes of Quote (a single quote is
// escaped instead of the double quote).
std::string QuoteRune(char32_t r);

// Whether a log value must be written quoted: it is empty, or it holds a
// blank, "=", a double quote, a control character, a byte that is not valid
// UTF-8, or a non-ASCII white-space or non-printable character.
bool NeedsLogQuoting(std::string_view s);

}  // namespace vardel
