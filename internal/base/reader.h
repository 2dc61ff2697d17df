// Byte streams: the Reader interface, and a Reader over bytes in memory.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace vardel {

// A source of bytes, such as a response body.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the count (at least 1), or an
  // error: Error::EndOfInput() at the end of the stream, or the failure that
  // stopped the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A Reader over bytes held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace vardel
