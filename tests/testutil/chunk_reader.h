// A Reader for tests that hands out its data in chunks of chosen sizes, so
// that a parser meets every way a stream can be split.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/reader.h"

namespace vardel::testutil {

class ChunkReader : public Reader {
 public:
  // Each Read hands out at most the next of `chunks` bytes (the last size
  // repeats); once the data is out, every Read gives `end`.
  ChunkReader(std::string data, std::vector<std::size_t> chunks, Error end = Error::EndOfInput())
      : data_(std::move(data)), chunks_(std::move(chunks)), end_(std::move(end)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= data_.size()) {
      ++reads_past_end_;
      return end_;
    }
    const std::size_t want = chunks_.empty() ? data_.size() : chunks_[std::min(next_++, chunks_.size() - 1)];
    const std::size_t k = std::min({n, std::max<std::size_t>(want, 1), data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // How often a Read came after all the data was handed out.
  int reads_past_end() const { return reads_past_end_; }

 private:
  std::string data_;
  std::vector<std::size_t> chunks_;
  Error end_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
  int reads_past_end_ = 0;
};

}  // namespace vardel::testutil
