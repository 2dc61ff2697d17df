// Reads frames from arbitrary bytes, handed out in arbitrary chunks through a
// line buffer of arbitrary size, until the end of the input. The frames and
// errors must be exactly those of the stream's complete lines taken one at a
// time: each "data: " line decoded alone, every other line skipped, the bytes
// after the last LF dropped.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiclient/frame.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the stream in chunks whose sizes come from a small generator.
class ChunkReader : public vardel::Reader {
 public:
  ChunkReader(std::string_view data, std::uint32_t seed) : data_(data), state_(seed | 1) {}

  vardel::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= data_.size()) return vardel::Error::EndOfInput();
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const std::size_t want = 1 + state_ % (state_ & 0x100 ? 7 : 300);
    const std::size_t k = std::min({n, want, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::uint32_t state_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = 16 + data[0] * 4;
  const std::uint32_t seed = data[1] * 2654435761u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // What each call must give, from the complete lines.
  std::vector<std::string_view> payloads;
  for (std::size_t start = 0;;) {
    const std::size_t lf = stream.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(start, lf - start);
    start = lf + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 6) == "data: ") payloads.push_back(line.substr(6));
  }

  ChunkReader source(stream, seed);
  vardel::BufReader reader(source, buffer_size);
  for (std::string_view payload : payloads) {
    vardel::Result<vardel::api::AgentFrame> got = vardel::apiclient::ReadFrame(reader);
    vardel::Result<vardel::api::AgentFrame> want = vardel::api::DecodeFrame(payload);
    if (want.ok()) {
      Check(got.ok() && *got == *want);
    } else {
      Check(!got.ok() && got.error().Message() == "decoding SSE frame: " + want.error().Message());
      Check(got.error().Cause().Message() == want.error().Message());
    }
  }
  vardel::Result<vardel::api::AgentFrame> end = vardel::apiclient::ReadFrame(reader);
  Check(!end.ok() && end.error().Kind() == vardel::ErrorKind::kEndOfInput);
  return 0;
}
