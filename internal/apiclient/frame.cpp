#include "internal/apiclient/frame.h"

#include <algorithm>
#include <cstring>

namespace vardel::apiclient {

void FrameReader::Append(std::string_view bytes) {
  if (overlong_ || sticky_ || bytes.empty()) return;
  // Drop what was consumed once it is at least half of the buffer, so that
  // the copying stays proportional to what passes through.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    tail_ -= pos_;
    pos_ = 0;
  }
  const std::size_t old_size = buf_.size();
  buf_.append(bytes);
  if (const void* lf = memrchr(bytes.data(), '\n', bytes.size())) {
    tail_ = old_size + static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
  }
  if (buf_.size() - tail_ > max_line_) {
    overlong_ = true;
    buf_.resize(tail_);  // the complete lines before it are still read
    scanned_ = std::min(scanned_, tail_);
  }
}

bool FrameReader::findLF() {
  if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_)) {
    scanned_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
    return true;
  }
  scanned_ = buf_.size();
  return false;
}

bool FrameReader::HasLine() { return sticky_ || overlong_ || findLF(); }

Result<bool> FrameReader::Next(api::AgentFrame& into) {
  constexpr std::string_view kDataPrefix = "data: ";
  for (;;) {
    if (sticky_) return sticky_;
    if (!findLF()) {
      if (!overlong_) return false;
      sticky_ = Error::New("line longer than " + std::to_string(max_line_) + " bytes");
      return sticky_;
    }
    // buf_[scanned_] is the LF that ends the line at pos_.
    std::string_view line(buf_.data() + pos_, scanned_ - pos_);
    pos_ = scanned_ + 1;
    scanned_ = pos_;
    if (line.size() > max_line_) {
      sticky_ = Error::New("line longer than " + std::to_string(max_line_) + " bytes");
      return sticky_;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kDataPrefix)) continue;
    if (Error err = api::DecodeFrame(line.substr(kDataPrefix.size()), into)) {
      return Wrapf("decoding SSE frame: ", err);
    }
    return true;
  }
}

}  // namespace vardel::apiclient
