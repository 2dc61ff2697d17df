/*
 * Checks that BufReader returns whole lines however the source cuts up its bytes and however small
 * the buffer is. The tests feed it from a string or in chosen pieces, and mostly drain it through
 * AllLines, which also hands back the error that ended the reading.
 */
#include "internal/base/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/chunk_reader.h"

namespace vardel {
namespace {

using testutil::ChunkReader;

// The loop stops only on an error, and the end of input counts as one, so callers look at *end to
// tell a normal end from a failure.
std::vector<std::string> AllLines(BufReader& r, Error* end) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.ReadLine();
    if (!line.ok()) {
      *end = line.error();
      return lines;
    }
    lines.emplace_back(*line);
  }
}

TEST(BufReader, LinesSplitAtEveryOffsetArriveWhole) {
  const std::string data = "first line\r\nsecond\n\nthird one\n";
  // The cut visits every inner offset; at 11 it falls between the \r and \n of the first line.
  for (std::size_t cut = 1; cut < data.size(); ++cut) {
    ChunkReader src(data, {cut, 1, cut});
    BufReader r(src, 16);
    Error end;
    auto lines = AllLines(r, &end);
    ASSERT_EQ(lines, (std::vector<std::string>{"first line\r\n", "second\n", "\n", "third one\n"})) << cut;
    EXPECT_TRUE(end.Is(ErrorKind::kEndOfInput));
  }
}

TEST(BufReader, LinesLongerThanTheBufferAreGathered) {
  const std::string long_line(100000, 'x');
  ChunkReader src("a\n" + long_line + "\nb\n", {1, 7, 4096, 3});
  BufReader r(src, 4096);
  Error end;
  auto lines = AllLines(r, &end);
  ASSERT_EQ(lines.size(), 3u);
  // The line is over 24 times the buffer's size, so it has to be put together from many fills.
  EXPECT_EQ(lines[1], long_line + "\n");
  EXPECT_EQ(lines[2], "b\n");
}

TEST(BufReader, PartialLastLineIsDroppedWithTheEnd) {
  StringReader src("one\ntwo");
  BufReader r(src, 4096);
  Error end;
  auto lines = AllLines(r, &end);
  // The unfinished "two" is not returned as a line.
  EXPECT_EQ(lines, std::vector<std::string>{"one\n"});
  EXPECT_TRUE(end.Is(ErrorKind::kEndOfInput));
}

TEST(BufReader, LineOverTheBoundFailsForGood) {
  StringReader src(std::string(200, 'y') + "\nshort\n");
  BufReader r(src, 32, 100);
  auto line = r.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Message(), "line longer than 100 bytes");
  // The failure lasts: the reader does not skip ahead to "short".
  EXPECT_FALSE(r.ReadLine().ok());
  // Exactly at the bound passes.
  StringReader exact(std::string(100, 'z') + "\n");
  // With its newline this line has 101 bytes, so the bound of 100 leaves the newline out.
  BufReader r2(exact, 32, 100);
  ASSERT_TRUE(r2.ReadLine().ok());
}

}  // namespace
}  // namespace vardel
