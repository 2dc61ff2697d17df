// The records exchanged with the server, and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vardel::api {

// One frame of the event stream. Every member has a default so that a frame
// can be written with designated initializers naming only the fields it sets.
struct AgentFrame {
  std::string Type{};              // "type"; "acked" closes the event's notification
  std::string DeliveryID{};        // "delivery_id"
  std::string Title{};             // "title"
  std::string Body{};              // "body"
  std::string Severity{};          // "severity"
  std::string Level{};             // "level"
  std::string EventID{};           // "event_id"
  std::string AckURL{};            // "ack_url"
  std::string SnoozeURL{};         // "snooze_url"
  std::int64_t SnoozeSeconds = 0;  // "snooze_seconds"
  std::string URL{};               // "url"

  bool operator==(const AgentFrame&) const = default;
};

// The body that acknowledges a delivery.
struct AgentAckRequest {
  std::string DeliveryID{};  // "delivery_id"
};

// The server's explanation of a failed request.
struct ErrorResponse {
  std::string Error{};  // "error"
  std::string Code{};   // "code"
};

// A frame from the text of one JSON value; only JSON white space may surround
// it. A decoding error otherwise.
Result<AgentFrame> DecodeFrame(std::string_view text);
// The same into an existing frame, every field of which is replaced; its
// texts keep their buffers, so a reader of many frames need not allocate
// for each. On an error the frame holds a partial value.
Error DecodeFrame(std::string_view text, AgentFrame& into);

// An error body from the first JSON value of the text; what follows it is
// not examined. A text with no value is a decoding error.
Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

// The compact JSON text of an acknowledgement, e.g. {"delivery_id":"d-17"}.
std::string EncodeAckRequest(const AgentAckRequest& request);

}  // namespace vardel::api
