/*
 * Hands out an in-memory string piece by piece; pos_ marks the first unread byte and never passes
 * the end.
 */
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

}  // namespace vardel
