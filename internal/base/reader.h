// Byte streams: the Reader interface and a buffered line reader over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vardel {

// A source of bytes, such as a response body.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf, waiting until at least one is available.
  // Returns the count (at least 1), or an error: Error::EndOfInput() at the
  // end of the stream, or the failure that stopped the stream.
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

// A buffered reader. Lines are read whole whatever their length: a line that
// does not fit the buffer is gathered until its LF arrives, up to a bound
// that keeps a broken peer from exhausting memory.
class BufReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 16 << 20;  // 16 MiB

  BufReader(Reader& source, std::size_t buffer_size, std::size_t max_line = kDefaultMaxLine);

  // Reads up to and including the next LF. The view stays valid until the
  // next call. When the stream fails or ends before an LF, returns that
  // error and discards the partial line. A line longer than max_line fails
  // with an error that names the bound; the stream is unusable afterwards.
  Result<std::string_view> ReadLine();

  // Reads up to n bytes: buffered ones first, else one Read of the source.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  Error Fill();  // one Read of the source into the free space of buf_

  Reader& source_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  std::size_t max_line_;
  std::string long_line_;  // a line that outgrew the buffer
  Error sticky_;           // a line-length failure ends the stream for good
};

}  // namespace vardel
