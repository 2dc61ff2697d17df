// Reading frames from the agent event stream as its bytes arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/base/error.h"

namespace vardel::apiclient {

// Splits the stream's bytes into lines and decodes the data lines, without
// waiting for anything: bytes go in with Append as they come, frames come
// out with Next once their line is complete.
//
// A frame is the JSON object carried by a line that starts with "data: ".
// Every other line (blank lines, comments, other fields, "data:" without its
// space, "DATA: ") is skipped, and each payload is decoded by itself.
// Trailing CR and LF bytes are not part of a line; a lone CR does not end
// one. Bytes after the last LF belong to a line not yet complete: when the
// stream ends there, they are dropped.
class FrameReader {
 public:
  // The longest line taken, LF not counted: a bound that keeps a broken
  // peer from exhausting memory, far above any real frame.
  static constexpr std::size_t kMaxLine = 16 << 20;  // 16 MiB

  explicit FrameReader(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Adds bytes of the stream. Once the line being gathered outgrows the
  // bound, later bytes are dropped: the stream cannot go on.
  void Append(std::string_view bytes);

  // The next frame of the complete lines added so far, decoded into `into`
  // (see api::DecodeFrame, which reuses its buffers): true when a frame was
  // read, false when no complete data line is left until more bytes come.
  // Errors: "decoding SSE frame: <decoder error>" wrapping the decoder's
  // error, for a data line that does not decode (the line is consumed; the
  // next call goes on after it); "line longer than <max_line> bytes" once
  // the lines before the overlong one have been read, and from then on.
  Result<bool> Next(api::AgentFrame& into);

  // Bytes added and not yet consumed by Next.
  std::size_t Buffered() const { return buf_.size() - pos_; }
  // Whether Next would give a frame or an error now rather than false (it
  // may also give false after skipping the lines that are complete).
  bool HasLine();

 private:
  // Whether an LF follows pos_; scanned_ is then its position.
  bool findLF();

  std::string buf_;
  std::size_t pos_ = 0;      // the first byte not consumed
  std::size_t scanned_ = 0;  // buf_[pos_, scanned_) holds no LF
  std::size_t tail_ = 0;     // where the line not yet ended starts
  std::size_t max_line_;
  bool overlong_ = false;  // the line being gathered is over the bound
  Error sticky_;           // the line-length failure, for good
};

}  // namespace vardel::apiclient
