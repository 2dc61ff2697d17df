// Feeds arbitrary bytes to the frame reader in arbitrary pieces, taking every
// frame after each piece, with an arbitrary bound on a line. The frames and
// errors must be exactly those of the stream's complete lines taken one at
// a time: each "data: " line decoded alone, every other line skipped, the
// bytes after the last LF held back; a line over the bound (or an
// unfinished one that has outgrown it) ends the stream with the line error,
// after the lines before it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiclient/frame.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The sizes of the pieces, from a small generator.
class Pieces {
 public:
  explicit Pieces(std::uint32_t seed) : state_(seed | 1) {}
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % (state_ & 0x100 ? 7 : 300);
  }

 private:
  std::uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = data[0] == 255 ? vardel::apiclient::FrameReader::kMaxLine : 16 + data[0] * 4u;
  const std::uint32_t seed = data[1] * 2654435761u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // What must come, from the complete lines: the payloads of the data
  // lines, then the line error if a line is over the bound.
  std::vector<std::string_view> payloads;
  bool overlong = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = stream.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(start, lf - start);
    start = lf + 1;
    if (line.size() > max_line) {
      overlong = true;
      break;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) == "data: ") payloads.push_back(line.substr(6));
  }
  if (!overlong && stream.size() - start > max_line) overlong = true;

  vardel::apiclient::FrameReader reader(max_line);
  vardel::api::AgentFrame frame;
  std::size_t next = 0;
  bool ended = false;
  auto take = [&] {
    while (!ended) {
      vardel::Result<bool> got = reader.Next(frame);
      if (got.ok() && !*got) return;
      if (next == payloads.size()) {
        // Only the line error may come after the last payload.
        Check(overlong && !got.ok() && !got.error().Cause() &&
              got.error().Message() == "line longer than " + std::to_string(max_line) + " bytes");
        ended = true;
        return;
      }
      vardel::Result<vardel::api::AgentFrame> want = vardel::api::DecodeFrame(payloads[next++]);
      if (want.ok()) {
        Check(got.ok() && frame == *want);
      } else {
        Check(!got.ok() && got.error().Message() == "decoding SSE frame: " + want.error().Message());
        Check(got.error().Cause().Message() == want.error().Message());
      }
    }
  };
  Pieces pieces(seed);
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min(pieces.Next(), stream.size() - pos);
    reader.Append(stream.substr(pos, n));
    pos += n;
    take();
  }
  take();
  Check(next == payloads.size());
  Check(ended == overlong);
  return 0;
}
