#include "internal/apiclient/frame.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vardel::apiclient {
namespace {

using api::AgentFrame;

// What the reader gives for a stream: each frame or error, in order.
struct Want {
  enum { kFrame, kDecodeError, kLineError } what;
  AgentFrame frame{};
  std::string text{};  // kDecodeError: the payload that fails; kLineError: the message
};
Want Frame(AgentFrame f) { return {Want::kFrame, std::move(f)}; }
Want DecodeError(std::string payload) { return {Want::kDecodeError, {}, std::move(payload)}; }
Want LineError(std::string message) { return {Want::kLineError, {}, std::move(message)}; }

// Feeds the stream in pieces of the given sizes (the last one repeats) and
// takes every frame after each piece, as the stream does; checks what came
// against `wants`.
void Expect(const std::string& stream, const std::vector<std::size_t>& pieces, const std::vector<Want>& wants,
            const std::string& label, std::size_t max_line = FrameReader::kMaxLine) {
  FrameReader reader(max_line);
  AgentFrame frame;
  std::size_t next = 0;
  bool stopped = false;  // by a line error
  auto take = [&] {
    while (!stopped) {
      Result<bool> got = reader.Next(frame);
      const std::string where = label + " result " + std::to_string(next);
      if (got.ok() && !*got) return;
      ASSERT_LT(next, wants.size()) << where << ": more than expected";
      const Want& want = wants[next++];
      switch (want.what) {
        case Want::kFrame:
          ASSERT_TRUE(got.ok()) << where << ": " << got.error().Message();
          EXPECT_EQ(frame, want.frame) << where;
          break;
        case Want::kDecodeError: {
          ASSERT_FALSE(got.ok()) << where;
          const Error cause = api::DecodeFrame(want.text).error();
          ASSERT_TRUE(cause) << where << ": the payload decodes";
          EXPECT_EQ(got.error().Message(), "decoding SSE frame: " + cause.Message()) << where;
          EXPECT_EQ(got.error().Cause().Message(), cause.Message()) << where;
          break;
        }
        case Want::kLineError:
          ASSERT_FALSE(got.ok()) << where;
          EXPECT_EQ(got.error().Message(), want.text) << where;
          EXPECT_FALSE(got.error().Cause());
          // For good.
          EXPECT_EQ(reader.Next(frame).error().Message(), want.text) << where;
          stopped = true;
          return;
      }
    }
  };
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t n = std::max<std::size_t>(1, pieces.empty() ? stream.size() : pieces[std::min(i, pieces.size() - 1)]);
    reader.Append(std::string_view(stream).substr(pos, n));
    pos += n;
    take();
    if (::testing::Test::HasFatalFailure()) return;
  }
  take();
  EXPECT_EQ(next, wants.size()) << label << ": fewer than expected";
}

TEST(FrameReader, Table) {
  struct Case {
    std::string stream;
    std::vector<Want> wants;
  };
  const Case cases[] = {
      {": comment\nevent: alert\nid: 7\nretry: 10\n\ndata: {\"title\":\"a\"}\n", {Frame({.Title = "a"})}},
      {"data: {\"type\":\"acked\",\"event_id\":\"e1\"}\ndata: {\"title\":\"b\"}\n",
       {Frame({.Type = "acked", .EventID = "e1"}), Frame({.Title = "b"})}},
      {"data: {\"title\":\"crlf\"}\r\ndata: {\"title\":\"crcrlf\"}\r\r\n\r\n",
       {Frame({.Title = "crlf"}), Frame({.Title = "crcrlf"})}},
      // Lines that only look like data lines are skipped.
      {"data:{\"title\":\"a\"}\ndata:\ndata\nDATA: {\"title\":\"b\"}\nData: {}\n data: {}\ndata:\t{}\n"
       "data: {\"title\":\"c\"}\n",
       {Frame({.Title = "c"})}},
      {"data: \n", {DecodeError("")}},
      {"data: \r\r\n", {DecodeError("")}},
      {"data:  {\"title\":\"a\"}\n", {Frame({.Title = "a"})}},
      {"data: null\n", {Frame({})}},
      // A lone CR does not end a line.
      {"data: {\"title\":\"a\"}\rdata: {\"title\":\"b\"}\n", {DecodeError("{\"title\":\"a\"}\rdata: {\"title\":\"b\"}")}},
      // Each payload is decoded alone; a failed line is consumed.
      {"data: {\"title\":\ndata: \"a\"}\n", {DecodeError("{\"title\":"), DecodeError("\"a\"}")}},
      {"data: x\ndata: {\"title\":\"b\"}\n", {DecodeError("x"), Frame({.Title = "b"})}},
      {"data: {\"title\":5}\n", {DecodeError("{\"title\":5}")}},
      // Bytes after the last LF are not a line yet, even a complete data line.
      {"data: {\"title\":\"a\"}\ndata: {\"title\":\"b\"}", {Frame({.Title = "a"})}},
      {"data: {\"title\":\"a\"}\r", {}},
      {"", {}},
      {"\n\n\n", {}},
  };
  for (const Case& c : cases) Expect(c.stream, {}, c.wants, c.stream);
}

TEST(FrameReader, FrameSplitAtEveryOffset) {
  const std::string stream =
      "id: 1\ndata: {\"delivery_id\":\"d\",\"title\":\"\xE4\xBD\xA0\\u00e9\"}\r\n\n"
      "data: null\ndata: x\ndata: {\"snooze_seconds\":-60}\n";
  const std::vector<Want> wants = {Frame({.DeliveryID = "d", .Title = "\xE4\xBD\xA0\xC3\xA9"}), Frame({}),
                                   DecodeError("x"), Frame({.SnoozeSeconds = -60})};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Expect(stream, {cut, stream.size()}, wants, "cut at " + std::to_string(cut));
  }
  Expect(stream, {1}, wants, "one byte at a time");
}

TEST(FrameReader, DataLineFarLongerThanAPiece) {
  const std::string title(200000, 'x');
  const std::string stream =
      "data: {\"body\":\"" + title + "\",\"title\":\"" + title + "\"}\n" + "data: {\"title\":\"next\"}\n";
  Expect(stream, {1000, 4096, 3, 16384}, {Frame({.Title = title, .Body = title}), Frame({.Title = "next"})},
         "long line");
}

// The bound on a line, also on one that would be skipped, and on one whose
// LF has not come: the lines before it are read first, and nothing after.
TEST(FrameReader, LineLongerThanTheBound) {
  const std::string at_bound = "data: {\"title\":\"" + std::string(64 - 18, 'y') + "\"}";
  ASSERT_EQ(at_bound.size(), 64u);
  const std::string error = "line longer than 64 bytes";
  struct Case {
    std::string stream;
    std::vector<Want> wants;
  };
  const Case cases[] = {
      {at_bound + "\r\n", {LineError(error)}},  // the CR counts
      {at_bound + "\n", {Frame({.Title = std::string(46, 'y')})}},
      {"data: {}\n: " + std::string(100, 'c') + "\ndata: {}\n", {Frame({}), LineError(error)}},
      {"data: {}\n" + std::string(65, 'c'), {Frame({}), LineError(error)}},
      {"data: {}\n" + std::string(64, 'c'), {Frame({})}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      Expect(c.stream, {piece}, c.wants, c.stream.substr(0, 20) + " in pieces of " + std::to_string(piece), 64);
    }
  }
}

// What the stream's pause decision reads: whether a whole line waits, and
// how much is buffered.
TEST(FrameReader, HasLineAndBuffered) {
  FrameReader reader;
  AgentFrame frame;
  reader.Append("data: {}\ndata: {\"ti");
  EXPECT_EQ(reader.Buffered(), 19u);
  EXPECT_TRUE(reader.HasLine());
  EXPECT_TRUE(*reader.Next(frame));
  EXPECT_FALSE(reader.HasLine());
  EXPECT_EQ(reader.Buffered(), 10u);
  EXPECT_FALSE(*reader.Next(frame));
  reader.Append("tle\":\"b\"}\n");
  EXPECT_TRUE(reader.HasLine());
  EXPECT_TRUE(*reader.Next(frame));
  EXPECT_EQ(frame.Title, "b");
  EXPECT_EQ(reader.Buffered(), 0u);
}

}  // namespace
}  // namespace vardel::apiclient
