#include "internal/apiclient/frame.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/chunk_reader.h"

namespace vardel::apiclient {
namespace {

using api::AgentFrame;

using testutil::ChunkReader;

// What one call of ReadFrame gives: a frame, the decoding error of a payload,
// or the end of the input.
struct Want {
  enum { kFrame, kDecodeError, kEnd } what;
  AgentFrame frame{};
  std::string payload{};  // for kDecodeError: the payload that fails
};
Want Frame(AgentFrame f) { return {Want::kFrame, std::move(f)}; }
Want DecodeError(std::string payload) { return {Want::kDecodeError, {}, std::move(payload)}; }
const Want kEnd{Want::kEnd};

void Expect(BufReader& reader, const std::vector<Want>& wants, const std::string& label) {
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Want& want = wants[i];
    Result<AgentFrame> got = ReadFrame(reader);
    const std::string where = label + " call " + std::to_string(i);
    switch (want.what) {
      case Want::kFrame:
        ASSERT_TRUE(got.ok()) << where << ": " << got.error().Message();
        EXPECT_EQ(*got, want.frame) << where;
        break;
      case Want::kDecodeError: {
        ASSERT_FALSE(got.ok()) << where;
        const Error cause = api::DecodeFrame(want.payload).error();
        ASSERT_TRUE(cause) << where << ": the payload decodes";
        EXPECT_EQ(got.error().Message(), "decoding SSE frame: " + cause.Message()) << where;
        EXPECT_EQ(got.error().Cause().Message(), cause.Message()) << where;
        break;
      }
      case Want::kEnd:
        ASSERT_FALSE(got.ok()) << where;
        // The reader's sentinel itself, not wrapped.
        EXPECT_EQ(got.error().Kind(), ErrorKind::kEndOfInput) << where << ": " << got.error().Message();
        break;
    }
  }
}

TEST(ReadFrame, Table) {
  struct Case {
    std::string stream;
    std::vector<Want> wants;
  };
  const Case cases[] = {
      {": comment\nevent: alert\nid: 7\nretry: 10\n\ndata: {\"title\":\"a\"}\n", {Frame({.Title = "a"}), kEnd}},
      {"data: {\"type\":\"acked\",\"event_id\":\"e1\"}\ndata: {\"title\":\"b\"}\n",
       {Frame({.Type = "acked", .EventID = "e1"}), Frame({.Title = "b"}), kEnd}},
      {"data: {\"title\":\"crlf\"}\r\ndata: {\"title\":\"crcrlf\"}\r\r\n\r\n",
       {Frame({.Title = "crlf"}), Frame({.Title = "crcrlf"}), kEnd}},
      // Lines that only look like data lines are skipped.
      {"data:{\"title\":\"a\"}\ndata:\ndata\nDATA: {\"title\":\"b\"}\nData: {}\n data: {}\ndata:\t{}\n"
       "data: {\"title\":\"c\"}\n",
       {Frame({.Title = "c"}), kEnd}},
      {"data: \n", {DecodeError(""), kEnd}},
      {"data: \r\r\n", {DecodeError(""), kEnd}},
      {"data:  {\"title\":\"a\"}\n", {Frame({.Title = "a"}), kEnd}},
      {"data: null\n", {Frame({}), kEnd}},
      // A lone CR does not end a line.
      {"data: {\"title\":\"a\"}\rdata: {\"title\":\"b\"}\n",
       {DecodeError("{\"title\":\"a\"}\rdata: {\"title\":\"b\"}"), kEnd}},
      // Each payload is decoded alone; a failed line is consumed.
      {"data: {\"title\":\ndata: \"a\"}\n", {DecodeError("{\"title\":"), DecodeError("\"a\"}"), kEnd}},
      {"data: x\ndata: {\"title\":\"b\"}\n", {DecodeError("x"), Frame({.Title = "b"}), kEnd}},
      {"data: {\"title\":5}\n", {DecodeError("{\"title\":5}"), kEnd}},
      // Bytes after the last LF are dropped, even a complete data line.
      {"data: {\"title\":\"a\"}\ndata: {\"title\":\"b\"}", {Frame({.Title = "a"}), kEnd}},
      {"data: {\"title\":\"a\"}\r", {kEnd}},
      {"", {kEnd, kEnd}},
      {"\n\n\n", {kEnd}},
  };
  for (const Case& c : cases) {
    StringReader source(c.stream);
    BufReader reader(source, 4096);
    Expect(reader, c.wants, c.stream);
  }
}

TEST(ReadFrame, FrameSplitAtEveryOffset) {
  const std::string stream =
      "id: 1\ndata: {\"delivery_id\":\"d\",\"title\":\"\xE4\xBD\xA0\\u00e9\"}\r\n\n"
      "data: null\ndata: {\"snooze_seconds\":-60}\n";
  const std::vector<Want> wants = {Frame({.DeliveryID = "d", .Title = "\xE4\xBD\xA0\xC3\xA9"}), Frame({}),
                                   Frame({.SnoozeSeconds = -60}), kEnd};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ChunkReader source(stream, {cut, stream.size()});
    BufReader reader(source, 4096);
    Expect(reader, wants, "cut at " + std::to_string(cut));
  }
  ChunkReader bytewise(stream, {1});
  BufReader reader(bytewise, 4096);
  Expect(reader, wants, "one byte per read");
}

TEST(ReadFrame, DataLineFarLongerThanTheBuffer) {
  const std::string title(200000, 'x');
  const std::string stream = "data: {\"body\":\"" + title + "\",\"title\":\"" + title + "\"}\n" +
                             "data: {\"title\":\"next\"}\n";
  ChunkReader source(stream, {1000, 4096, 3});
  BufReader reader(source, 4096);
  Expect(reader, {Frame({.Title = title, .Body = title}), Frame({.Title = "next"}), kEnd}, "long line");
}

TEST(ReadFrame, ReaderErrorsPassThroughUnchanged) {
  // A failure of the stream, after a frame and in the middle of the next.
  ChunkReader source("data: {\"title\":\"a\"}\ndata: {\"title\"", {7}, Error::Cancelled());
  BufReader reader(source, 4096);
  Result<AgentFrame> first = ReadFrame(reader);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Title, "a");
  Result<AgentFrame> second = ReadFrame(reader);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(second.error().Message(), Error::Cancelled().Message());

  // The line bound of the reader, also for a line that would be skipped.
  StringReader long_source(": " + std::string(100, 'c') + "\ndata: {}\n");
  BufReader bounded(long_source, 16, /*max_line=*/64);
  Result<AgentFrame> got = ReadFrame(bounded);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "line longer than 64 bytes");
  EXPECT_FALSE(got.error().Cause());
}

}  // namespace
}  // namespace vardel::apiclient
