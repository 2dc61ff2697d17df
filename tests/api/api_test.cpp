/*
 * Pins down how agent frames, ack requests and error bodies are read and written as JSON, by
 * comparing results with exact expected values and error texts. Frames and error bodies go through
 * the decoders, DecodeFrame and DecodeErrorResponse, which differ in one main rule: a frame must
 * be the whole input, while an error body may be followed by anything. EncodeAckRequest is checked
 * against literal output and then against DecodeFrame, so writer and reader have to agree. The
 * tests share no state, and their offsets count bytes from 0.
 */
#include "internal/api/api.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace vardel::api {
namespace {

using namespace std::string_literals;

// ---- Frames ----------------------------------------------------------------

TEST(DecodeFrame, Table) {
  // A row names just the fields its input should set. The others keep their defaults in `want`, so
  // comparing whole frames also catches a value that lands in the wrong field.
  struct Case {
    std::string input;
    AgentFrame want;
  };
  // One object plus 511 arrays makes 512 levels, the deepest nesting accepted. The Errors table
  // has the other side of the limit, with one array more.
  const std::string deep_ok = "{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
  // The full row fills AgentFrame by position and so depends on the order of its members. With
  // repeated keys the last value wins, whatever the case of the key, but a null writes nothing:
  // "a" then null leaves "a". Each byte that belongs to no valid UTF-8 sequence becomes its own
  // U+FFFD, so E2 82 before "A" gives two. Literals are split after some hex escapes because
  // "\xFF" "b" written as one would read the b as a further hex digit, and the s suffix keeps text
  // after a NUL.
  const Case cases[] = {
      // Fields and keys.
      {R"({"type":"acked","event_id":"e1"})", {.Type = "acked", .EventID = "e1"}},
      {R"({"type":"event","delivery_id":"d1","title":"t","body":"b","severity":"critical","level":"p1",)"
       R"("event_id":"e1","ack_url":"https://s/a","snooze_url":"https://s/z","snooze_seconds":900,"url":"https://s/e"})",
       {"event", "d1", "t", "b", "critical", "p1", "e1", "https://s/a", "https://s/z", 900, "https://s/e"}},
      {R"({"title":"a"})", {.Title = "a"}},
      {"{}", {}},
      {" \t\r\n{ \"title\" : \"a\" , \"body\":\"b\" } \r\n\t", {.Title = "a", .Body = "b"}},
      {R"({"TITLE":"a"})", {.Title = "a"}},
      {R"({"Snooze_Seconds":5,"DELIVERY_ID":"d"})", {.DeliveryID = "d", .SnoozeSeconds = 5}},
      {R"({"title":"a","title":"b"})", {.Title = "b"}},
      {R"({"TITLE":"a","title":"b","Title":"c"})", {.Title = "c"}},
      {R"({"title":"a","TITLE":"b"})", {.Title = "b"}},
      {"{\"\xC5\xBFnooze_seconds\":5}", {.SnoozeSeconds = 5}},       // U+017F folds to s
      {R"({"\u017fnooze_seconds":6})", {.SnoozeSeconds = 6}},         // the same, escaped
      {"{\"ac\xE2\x84\xAA_url\":\"u\"}", {.AckURL = "u"}},          // U+212A folds to k
      {R"({"t\u0069tle":"x"})", {.Title = "x"}},                     // escaped key
      {"{\"t\xC4\xB1tle\":\"x\"}", {}},                              // U+0131 does not fold to i
      {"{\"T\xC4\xB0TLE\":\"x\"}", {}},                              // nor does U+0130
      {R"({"title ":"x","titles":"y","titl":"z"})", {}},
      // Null.
      {R"({"title":null})", {}},
      {R"({"title":"a","title":null,"snooze_seconds":7,"snooze_seconds":null})", {.Title = "a", .SnoozeSeconds = 7}},
      {"null", {}},
      {" null\n", {}},
      // Numbers.
      {R"({"snooze_seconds":-60})", {.SnoozeSeconds = -60}},
      {R"({"snooze_seconds":0})", {}},
      {R"({"snooze_seconds":-0})", {}},
      {R"({"snooze_seconds":9223372036854775807})", {.SnoozeSeconds = INT64_MAX}},
      {R"({"snooze_seconds":-9223372036854775808})", {.SnoozeSeconds = INT64_MIN}},
      // Unknown keys are skipped with their values, whatever those are.
      {R"({"extra":{"a":[1,2]}})", {}},
      {R"({"x":[true,false,null,-1.5e+3,0.25E-2,"s\n\u0041",{},[]],"title":"t","y":{"title":5}})", {.Title = "t"}},
      {deep_ok, {}},
      // Strings: escapes, surrogates and invalid bytes.
      {R"({"title":"\u00e9"})", {.Title = "\xC3\xA9"}},
      {R"({"title":"\ud83d\ude00"})", {.Title = "\xF0\x9F\x98\x80"}},
      {R"({"title":"\"\\\/\b\f\n\r\t"})", {.Title = "\"\\/\b\f\n\r\t"}},
      {R"({"title":"a\u0000b"})", {.Title = "a\0b"s}},
      {R"({"title":"\ud800"})", {.Title = "\xEF\xBF\xBD"}},
      {R"({"title":"\ud800\u0041"})", {.Title = "\xEF\xBF\xBD" "A"}},
      {R"({"title":"\ud800x"})", {.Title = "\xEF\xBF\xBDx"}},
      {R"({"title":"\udc00x"})", {.Title = "\xEF\xBF\xBDx"}},
      {R"({"title":"\ud800\ud800\udc00"})", {.Title = "\xEF\xBF\xBD\xF0\x90\x80\x80"}},
      {R"({"title":"\udc00\ud800"})", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {R"({"title":"\ud800\n"})", {.Title = "\xEF\xBF\xBD\n"}},
      {"{\"title\":\"a\xFF" "b\"}", {.Title = "a\xEF\xBF\xBD" "b"}},
      {"{\"title\":\"\xE2\x82" "A\"}", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD" "A"}},
      {"{\"title\":\"\xED\xA0\x80\"}", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"title\":\"\xC0\xAF\"}", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"title\":\"\xF4\x90\x80\x80\"}", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"title\":\"\xE2\x82\"}", {.Title = "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"title\":\"\xE4\xBD\xA0\xF0\x9F\x98\x80\xEF\xBF\xBD\"}", {.Title = "\xE4\xBD\xA0\xF0\x9F\x98\x80\xEF\xBF\xBD"}},
  };
  // Decoding into a frame that holds every field of an earlier frame must
  // give the same: no field of the earlier frame may survive.
  const std::string full =
      R"({"type":"event","delivery_id":"d0","title":"t0","body":"b0","severity":"info","level":"L1",)"
      R"("event_id":"e0","ack_url":"https://s/a0","snooze_url":"https://s/z0","snooze_seconds":60,"url":"https://s/e0"})";
  // Both overloads run on each input: one returns a Result, the other fills a given frame and
  // returns an Error that tests false on success. Reuse matters most for null and absent keys,
  // which write nothing. After `full`, the input {"title":null} leaves an empty title only if the
  // frame is cleared before decoding.
  for (const Case& c : cases) {
    Result<AgentFrame> got = DecodeFrame(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.input;
    // Declared inside the loop, so a row cannot pass or fail because of what the row before it
    // left behind.
    AgentFrame reused;
    ASSERT_FALSE(DecodeFrame(full, reused));
    ASSERT_FALSE(DecodeFrame(c.input, reused)) << c.input;
    EXPECT_EQ(reused, c.want) << c.input;
  }
}

// A type error is held back until the rest of the input has proved to be valid JSON, so the order
// of the checks is part of what these rows fix, along with the wording.
TEST(DecodeFrame, Errors) {
  struct Case {
    std::string input;
    std::string message;  // the whole text
  };
  // A type error points at the first byte of the value: in {"title":5} the brace is 0, the key 1
  // to 7, the colon 8 and the value 9. Of two type errors the first is reported, as with body
  // before level, and the field is named in its own spelling even when the key was TITLE. Integers
  // are judged by how they are written, so 3e2 and 1.0 fail although their values are whole. For
  // nesting, the offset is that of the bracket one level too deep: five bytes of {"x": and 511
  // brackets precede it, hence 516.
  const Case cases[] = {
      // Wrong types reject the record.
      {R"({"title":5})", "cannot read a number into title at offset 9: want a string"},
      {R"({"event_id":"e","title":{}})", "cannot read an object into title at offset 24: want a string"},
      {R"({"title":[]})", "cannot read an array into title at offset 9: want a string"},
      {R"({"TITLE":true})", "cannot read a boolean into title at offset 9: want a string"},
      {R"({"snooze_seconds":"300"})", "cannot read a string into snooze_seconds at offset 18: want an integer"},
      {R"({"snooze_seconds":300.5})", "cannot read number 300.5 into snooze_seconds at offset 18: not an integer"},
      {R"({"snooze_seconds":3e2})", "cannot read number 3e2 into snooze_seconds at offset 18: not an integer"},
      {R"({"snooze_seconds":1.0})", "cannot read number 1.0 into snooze_seconds at offset 18: not an integer"},
      {R"({"snooze_seconds":9223372036854775808})",
       "cannot read number 9223372036854775808 into snooze_seconds at offset 18: out of range for a 64-bit integer"},
      {R"({"snooze_seconds":-9223372036854775809})",
       "cannot read number -9223372036854775809 into snooze_seconds at offset 18: out of range for a 64-bit integer"},
      {R"({"title":"a","body":1,"level":2})", "cannot read a number into body at offset 20: want a string"},
      {"[]", "cannot read an array into a frame at offset 0: want an object"},
      {R"( "x")", "cannot read a string into a frame at offset 1: want an object"},
      {"5", "cannot read a number into a frame at offset 0: want an object"},
      {"true", "cannot read a boolean into a frame at offset 0: want an object"},
      // Syntax errors, which win over a type error found before them.
      {R"({"title":5,)", "unexpected end of JSON input looking for beginning of object key string at offset 11"},
      {R"({"title":"a"} {"x":1})", "invalid character '{' after top-level value at offset 14"},
      {R"({"title":"a"}x)", "invalid character 'x' after top-level value at offset 13"},
      {"{}\f", "invalid character '\\f' after top-level value at offset 2"},
      {"{}\0"s, "invalid character '\\x00' after top-level value at offset 2"},
      {"\xC2\xA0{}", "invalid byte 0xc2 looking for beginning of value at offset 0"},
      {"", "unexpected end of JSON input looking for beginning of value at offset 0"},
      {" \r\n", "unexpected end of JSON input looking for beginning of value at offset 3"},
      {R"({"title":"a)", "unexpected end of JSON input in string literal at offset 11"},
      {"{\"title\":\"a\x01\"}", "invalid character '\\x01' in string literal at offset 11"},
      {"{\"title\":\"a\nb\"}", "invalid character '\\n' in string literal at offset 11"},
      {R"({"title":"\x"})", "invalid character 'x' in string escape code at offset 11"},
      {R"({"title":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape at offset 14"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({"a":01})", "invalid character '1' after object key:value pair at offset 6"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({a:1})", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {R"({"a":[1 2]})", "invalid character '2' after array element at offset 8"},
      {R"({"a":NaN})", "invalid character 'N' looking for beginning of value at offset 5"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e') at offset 8"},
      {R"({"title":nul})", "invalid character '}' in literal null (expecting 'l') at offset 12"},
      {R"({"a":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal at offset 8"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value at offset 5"},
      {"{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}",
       "nesting deeper than 512 levels at offset 516"},
      {std::string(100000, '['), "nesting deeper than 512 levels at offset 512"},
  };
  // Comparing the full message makes every offset and word part of the contract: a change to the
  // reader's wording has to be matched here.
  for (const Case& c : cases) {
    Result<AgentFrame> got = DecodeFrame(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().Message(), c.message) << c.input;
  }
}

// ---- The acknowledgement -----------------------------------------------------

TEST(EncodeAckRequest, Table) {
  // `want` is the exact body, with no space or newline around it.
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"d-17", R"({"delivery_id":"d-17"})"},
      {"", R"({"delivery_id":""})"},
      {"a<b>&c", R"({"delivery_id":"a\u003cb\u003e\u0026c"})"},
      {"q\"b\\/", R"({"delivery_id":"q\"b\\/"})"},
      {"\b\f\n\r\t", R"({"delivery_id":"\b\f\n\r\t"})"},
      {"\x01\x1f\x7f"s + '\0', R"({"delivery_id":"\u0001\u001f)" "\x7f" R"(\u0000"})"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"({"delivery_id":"\u2028|\u2029"})"},
      {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xEF\xBF\xBD", "{\"delivery_id\":\"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"},
      {"a\xFF" "b", R"({"delivery_id":"a\ufffdb"})"},
      {"\xE2\x82", R"({"delivery_id":"\ufffd\ufffd"})"},
      {"\xED\xA0\x80", R"({"delivery_id":"\ufffd\ufffd\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeAckRequest({c.id}), c.want) << c.id;
}

// Covers the byte values the table above doesn't list, one at a time.
TEST(EncodeAckRequest, EveryByteReadsBack) {
  // What the writer writes, the reader reads as the same id, with U+FFFD for
  // each byte that is not valid UTF-8 on its own.
  for (int b = 0; b < 256; ++b) {
    // The ASCII brackets on both sides keep a high byte from ever completing a sequence: C3
    // followed by > is invalid, so every byte from 0x80 up has to be replaced. Building the middle
    // from a count and a char keeps the zero byte, which a C string would lose.
    const std::string id = "<" + std::string(1, static_cast<char>(b)) + ">";
    const std::string body = EncodeAckRequest({id});
    // The id itself holds < and >, so this fails on every round unless they are escaped. Line
    // breaks must be escaped too, which keeps the body on one line.
    ASSERT_EQ(body.find_first_of("\n\r<>&"), std::string::npos) << b;
    Result<AgentFrame> back = DecodeFrame(body);
    ASSERT_TRUE(back.ok()) << b << ": " << back.error().Message();
    // Below 0x80 the id returns unchanged, control characters and quotes included: 0x41 gives <A>.
    // From 0x80 up one U+FFFD stands between the brackets.
    EXPECT_EQ(back->DeliveryID, b < 0x80 ? id : "<\xEF\xBF\xBD>") << b;
  }
}

// ---- Error bodies ------------------------------------------------------------

TEST(DecodeErrorResponse, Table) {
  // An empty optional asks for failure alone; the error's text is left to the tests below.
  struct Case {
    std::string body;
    std::optional<ErrorResponse> want;  // nullopt: a decoding error
  };
  // Reading stops at the end of the first value, so HTML, a second object or invalid bytes after
  // it do no harm, where DecodeFrame would report them. The first value must still be complete and
  // of the right types: a missing brace or a code that is an object fails the whole body, even
  // when error was read before it. An empty object and null both succeed with empty fields.
  const Case cases[] = {
      {R"({"error":"unknown agent","code":"bad_token"})", ErrorResponse{"unknown agent", "bad_token"}},
      {R"({"code":"x","error":"no such event"})", ErrorResponse{"no such event", "x"}},
      {R"({"error":""})", ErrorResponse{}},
      {"{}", ErrorResponse{}},
      {"null", ErrorResponse{}},
      {R"( {"ERROR":"upper","Code":"c"})", ErrorResponse{"upper", "c"}},
      {R"({"error":"first"}<html>)", ErrorResponse{"first", ""}},
      {R"({"error":"first"} {"error":"second"})", ErrorResponse{"first", ""}},
      {R"({"error":"x"})" "\xFF\xFF garbage", ErrorResponse{"x", ""}},
      {R"({"error":"a\ud800b"})", ErrorResponse{"a\xEF\xBF\xBD" "b", ""}},
      {"", std::nullopt},
      {" \n\t\r ", std::nullopt},
      {"<html><body>Bad Gateway</body></html>", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"error":"x","code":{}})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"({"error":"x")", std::nullopt},
      {R"({"error":"x)", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ErrorResponse> got = DecodeErrorResponse(c.body);
    // Has to come before the comparisons, since c.want holds nothing to dereference in these rows.
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->Error, c.want->Error) << c.body;
    EXPECT_EQ(got->Code, c.want->Code) << c.body;
  }
}

// Blanks are skipped before the end is noticed, so the offset equals the body's length: 0, 2 and
// 5000. The long body shows that the count is not capped at some smaller size.
TEST(DecodeErrorResponse, EmptyBodyMessage) {
  for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{5000}}) {
    Result<ErrorResponse> got = DecodeErrorResponse(std::string(n, ' '));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "unexpected end of JSON input looking for beginning of value at offset " + std::to_string(n));
  }
}

// Slides a run of multi-byte characters, escapes and one invalid byte along the text, so that a
// fault depending on where they fall, such as at the edge of a block, would show.
TEST(DecodeErrorResponse, CharactersAndEscapesAnywhereInTheText) {
  // The doubled backslashes put the escapes into the JSON as text, so the same two characters
  // appear once as raw UTF-8 and once escaped. These 25 bytes decode to the 15 of tail_decoded,
  // the final FF growing to three.
  const std::string tail = "\xC3\xA9\xF0\x9F\x98\x80\\u00e9\\ud83d\\ude00\xFF";
  const std::string tail_decoded = "\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD";
  // The tail starts at byte 10 + pad. As 7 is odd, the 172 paddings reach every remainder modulo
  // 16, 32, 64 and 128.
  for (std::size_t pad = 0; pad < 1200; pad += 7) {
    const std::string text(pad, 'a');
    Result<ErrorResponse> got = DecodeErrorResponse("{\"error\":\"" + text + tail + "\",\"code\":\"k\"} trailing");
    ASSERT_TRUE(got.ok()) << pad << ": " << got.error().Message();
    // ASSERT ends the test at the first padding that fails, instead of repeating one fault for
    // each later one.
    ASSERT_EQ(got->Error, text + tail_decoded) << pad;
    ASSERT_EQ(got->Code, "k") << pad;
  }
  // The closing quote is missing, so the error lies at the end of the input: ten bytes up to the
  // opening quote and three of text make 13.
  Result<ErrorResponse> cut = DecodeErrorResponse(R"({"error":"cut)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input in string literal at offset 13");
}

}  // namespace
}  // namespace vardel::api
