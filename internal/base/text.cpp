/*
 * Converts between UTF-8 bytes and code points, classifies code points, and builds quoted text
 * from both. The quoting and checking loops step through a string by the width DecodeRune returns,
 * which is at least 1, so they end on malformed input too. While quoting, bytes that fail to
 * decode go out as \x escapes and the rest passes through AppendEscapedRune. No function here
 * keeps state between calls.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vardel {

namespace {

// Both ends belong to the range. IsPrint's binary search needs the ranges sorted by lo and free of
// overlaps.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "internal/base/unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";

// Works from the highest digit down and pads with zeros: 0x1F with 4 digits is shifted by 12, 8, 4
// and 0 and gives 001f.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends r (already known to be valid) with the escapes of Quote; `quote` is
// the delimiter that must be escaped.
void AppendEscapedRune(std::string& out, char32_t r, std::size_t width, std::string_view raw, char quote) {
  // The delimiter and the backslash are printable themselves, so this test has to come before the
  // IsPrint one, which would copy them bare.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    out.append(raw.substr(0, width));
    return;
  }
  switch (r) {
    case U'\a': out.append("\\a"); return;
    case U'\b': out.append("\\b"); return;
    case U'\f': out.append("\\f"); return;
    case U'\n': out.append("\\n"); return;
    case U'\r': out.append("\\r"); return;
    case U'\t': out.append("\\t"); return;
    case U'\v': out.append("\\v"); return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - pos;
  // Tests the bound before it reads the byte, so a sequence cut off by the end of s drops to the
  // error result.
  const auto cont = [&](std::size_t i) { return i < left && (at(pos + i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(pos + 1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((b0 & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
      // Rejects overlong forms such as E0 80 80 and surrogates such as ED A0 80, which is 0xD800.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((b0 & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                   (at(pos + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: 2 from the top bits, then 0x02 and 0x2C in six-bit groups.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // A genuine U+FFFD in the text decodes to the same rune but with width 3, so the width must be
    // tested too.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPrint(char32_t r) {
  // One bit per code point, 32 to a word: 0x41 is bit 1 of word 2.
  if (r < 0x10000) return (kPrintableBmp[r >> 5] >> (r & 31)) & 1;
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  // The search found the first range that starts after r, so only the one before it can hold r.
  if (it == std::begin(kPrintableRanges)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, d.width, s.substr(i), '"');
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replaced here as well as in AppendRune, because the escape is built from r and must agree with
  // raw.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string raw;
  AppendRune(raw, r);
  std::string out = "'";
  AppendEscapedRune(out, r, raw.size(), raw, '\'');
  out.push_back('\'');
  return out;
}

bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) return true;
    if (IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

}  // namespace vardel
