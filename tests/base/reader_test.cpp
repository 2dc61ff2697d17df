#include "internal/base/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Hands out its data in the given chunk sizes, one chunk per Read.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, std::vector<std::size_t> chunks) : data_(std::move(data)), chunks_(std::move(chunks)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= data_.size()) return Error::EndOfInput();
    std::size_t want = next_ < chunks_.size() ? chunks_[next_++] : data_.size();
    std::size_t k = std::min({n, want, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::vector<std::size_t> chunks_;
  std::size_t pos_ = 0, next_ = 0;
};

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
  EXPECT_EQ(lines[1], long_line + "\n");
  EXPECT_EQ(lines[2], "b\n");
}

TEST(BufReader, PartialLastLineIsDroppedWithTheEnd) {
  StringReader src("one\ntwo");
  BufReader r(src, 4096);
  Error end;
  auto lines = AllLines(r, &end);
  EXPECT_EQ(lines, std::vector<std::string>{"one\n"});
  EXPECT_TRUE(end.Is(ErrorKind::kEndOfInput));
}

TEST(BufReader, LineOverTheBoundFailsForGood) {
  StringReader src(std::string(200, 'y') + "\nshort\n");
  BufReader r(src, 32, 100);
  auto line = r.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Message(), "line longer than 100 bytes");
  EXPECT_FALSE(r.ReadLine().ok());
  // Exactly at the bound passes.
  StringReader exact(std::string(100, 'z') + "\n");
  BufReader r2(exact, 32, 100);
  ASSERT_TRUE(r2.ReadLine().ok());
}

}  // namespace
}  // namespace vardel
