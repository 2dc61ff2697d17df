/*
 * Checks the text helpers behind quoting: decoding and encoding UTF-8, sorting code points into
 * space and printable, and the escapes built on these. Quote and NeedsLogQuoting share one table
 * because they answer different questions about the same input: how it looks in quotes, and
 * whether a log value needs them.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

struct QuoteCase {
  std::string in;
  std::string quoted;      // Quote(in)
  bool log_quoted;         // NeedsLogQuoting(in)
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")", true},
      {"plain", R"("plain")", false},
      {"two words", R"("two words")", true},
      {"a=b", R"("a=b")", true},
      {R"(say "hi")", R"("say \"hi\"")", true},
      {R"(back\slash)", R"("back\\slash")", false},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", true},
      {std::string("nul\0x", 5), R"("nul\x00x")", true},
      {"\x1b[0m", R"("\x1b[0m")", true},
      {"del\x7f", R"("del\x7f")", true},
      {"bad\xff", R"("bad\xff")", true},
      {"\xe2\x82", R"("\xe2\x82")", true},         // truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", true},  // an encoded surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")", true},          // overlong
      {"已处理", R"("已处理")", false},               // printable non-ASCII unchanged
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", false},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", false},  // a real U+FFFD is printable
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")", true},    // U+00A0: white space, not printable
      {"\xe3\x80\x80", R"("\u3000")", true},        // ideographic space
      {"\xc2\x85", R"("\u0085")", true},            // NEL: a C1 control
      {"\xe2\x80\x8b", R"("\u200b")", true},        // zero-width space: format character
      {"\xe2\x80\xa8", R"("\u2028")", true},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", true},  // language tag: format character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", false},  // emoji: a symbol
      {"\xee\x80\x80", R"("\ue000")", true},         // private use
  };
  for (const auto& c : cases) {
    // The quoted form labels a failure, because the raw input may hold control or invalid bytes.
    EXPECT_EQ(Quote(c.in), c.quoted) << "input " << c.quoted;
    EXPECT_EQ(NeedsLogQuoting(c.in), c.log_quoted) << "input " << c.quoted;
  }
}

TEST(QuoteRune, EscapesLikeQuoteWithSingleQuotes) {
  EXPECT_EQ(QuoteRune(U'x'), "'x'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  // The roles of the two quote marks are swapped against Quote: here the single one is escaped and
  // the double one is not.
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0xA0), R"('\u00a0')");
}

TEST(DecodeRune, ValidAndInvalidSequences) {
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf", 0).rune, 0x10FFFFu);
  // An invalid sequence has width 1, so a caller can step over one byte and try again at the next.
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80", 0).width, 1u);  // beyond U+10FFFF
  EXPECT_EQ(DecodeRune("\xe0\x80\x80", 0).width, 1u);      // overlong three-byte form
  // Decoding starts at offset 1, past the a. The bytes e4 b8 ad give 0x4000 + 0xE00 + 0x2D =
  // 0x4E2D.
  DecodedRune d = DecodeRune("a\xe4\xb8\xad", 1);
  EXPECT_EQ(d.rune, 0x4E2Du);
  EXPECT_EQ(d.width, 3u);
}

TEST(UnicodeClasses, SpaceAndPrint) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  // The last three are a zero-width space, a byte-order mark and a Mongolian vowel separator, none
  // of which Unicode counts as white space.
  for (char32_t r : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  // The ASCII space is printable although it is white space; U+00A0 below is not.
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xFEFF));   // byte-order mark: format character
  EXPECT_FALSE(IsPrint(0x378));    // unassigned
  EXPECT_FALSE(IsPrint(0x10FFFF)); // non-character
}

TEST(AppendRune, EncodesAndReplacesSurrogates) {
  std::string out;
  AppendRune(out, 0x4E2D);
  // A lone surrogate has no valid UTF-8 form, so U+FFFD (ef bf bd) is appended in its place,
  // between the three-byte and the four-byte character.
  AppendRune(out, 0xD800);
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xe4\xb8\xad\xef\xbf\xbd\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace vardel
