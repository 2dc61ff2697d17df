#include "internal/base/reader.h"

#include <algorithm>
#include <cstring>

namespace vardel {

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  if (pos_ >= data_.size()) return Error::EndOfInput();
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

BufReader::BufReader(Reader& source, std::size_t buffer_size, std::size_t max_line)
    : source_(source), buf_(std::max<std::size_t>(buffer_size, 16)), max_line_(max_line) {}

Error BufReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  Result<std::size_t> n = source_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) return n.error();
  end_ += *n;
  return {};
}

Result<std::string_view> BufReader::ReadLine() {
  if (sticky_) return sticky_;
  long_line_.clear();
  bool gathering = false;
  for (;;) {
    const char* begin = buf_.data() + start_;
    const void* lf = std::memchr(begin, '\n', end_ - start_);
    if (lf != nullptr) {
      std::size_t len = static_cast<const char*>(lf) - begin + 1;
      start_ += len;
      if (!gathering) {
        if (len > max_line_ + 1) {
          sticky_ = Error::New("line longer than " + std::to_string(max_line_) + " bytes");
          return sticky_;
        }
        return std::string_view(begin, len);
      }
      long_line_.append(begin, len);
      if (long_line_.size() > max_line_ + 1) {
        sticky_ = Error::New("line longer than " + std::to_string(max_line_) + " bytes");
        return sticky_;
      }
      return std::string_view(long_line_);
    }
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        // Make room by moving the partial line to the front.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        // The buffer is full of one line: keep gathering it outside.
        gathering = true;
        long_line_.append(buf_.data(), end_);
        start_ = end_ = 0;
        if (long_line_.size() > max_line_) {
          sticky_ = Error::New("line longer than " + std::to_string(max_line_) + " bytes");
          return sticky_;
        }
      }
    }
    if (Error err = Fill()) {
      // The partial line is dropped with the failure.
      start_ = end_ = 0;
      long_line_.clear();
      return err;
    }
  }
}

Result<std::size_t> BufReader::Read(char* buf, std::size_t n) {
  if (sticky_) return sticky_;
  if (start_ == end_) {
    if (n >= buf_.size()) return source_.Read(buf, n);
    if (Error err = Fill()) return err;
  }
  std::size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

}  // namespace vardel
