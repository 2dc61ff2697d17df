// Reading frames from the agent event stream.
#pragma once

#include "internal/api/api.h"
#include "internal/base/error.h"
#include "internal/base/reader.h"

namespace vardel::apiclient {

// The next frame of the event stream: the JSON object carried by the next
// line that starts with "data: ". Every other line (blank lines, comments,
// other fields, "data:" without its space, "DATA: ") is skipped, and each
// payload is decoded by itself. Trailing CR and LF bytes are not part of a
// line.
//
// Errors: the reader's own error unchanged (Error::EndOfInput() when the
// stream ends, even right after a data line that lacks its LF), or
// "decoding SSE frame: <decoder error>" wrapping the decoder's error; the
// failed line is consumed. All state is in the reader.
Result<api::AgentFrame> ReadFrame(BufReader& reader);
// The same into an existing frame (see api::DecodeFrame): the way to read a
// long stream without an allocation per frame.
Error ReadFrame(BufReader& reader, api::AgentFrame& into);

}  // namespace vardel::apiclient
