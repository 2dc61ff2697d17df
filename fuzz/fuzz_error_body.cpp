// Decodes arbitrary bytes as an error body. The result must not depend on how
// the stream is cut into reads, nor on what follows a decoded value, and the
// decoded texts must be valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/base/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const vardel::DecodedRune d = vardel::DecodeRune(s, i);
    if (d.rune == vardel::kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

// Hands out the data `chunk` bytes at a time.
class ChunkReader : public vardel::Reader {
 public:
  ChunkReader(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  vardel::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= data_.size()) return vardel::Error::EndOfInput();
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

using Decoded = vardel::Result<vardel::api::ErrorResponse>;

bool Same(const Decoded& a, const Decoded& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().Message() == b.error().Message();
  return a->Error == b->Error && a->Code == b->Code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vardel::StringReader whole{std::string(body)};
  const Decoded got = vardel::api::DecodeErrorResponse(whole);
  if (got.ok()) {
    Check(ValidUTF8(got->Error) && ValidUTF8(got->Code));
  } else {
    Check(!got.error().Message().empty());
  }

  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{509}}) {
    ChunkReader reader(body, chunk);
    Check(Same(vardel::api::DecodeErrorResponse(reader), got));
  }
  if (got.ok()) {
    vardel::StringReader more{std::string(body) + "{\"error\":\"other\"}\xFF"};
    Check(Same(vardel::api::DecodeErrorResponse(more), got));
  }
  return 0;
}
