// Decodes arbitrary bytes as one frame. A decoded frame must hold only valid
// UTF-8, must decode the same with JSON white space around it and into a
// frame that held other values, and must not decode with a second value
// behind it; its delivery id must come back unchanged through the
// acknowledgement's JSON text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/base/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vardel::api::AgentFrame;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vardel::Result<AgentFrame> frame = vardel::api::DecodeFrame(text);
  AgentFrame reused{.Type = "t", .DeliveryID = "d", .Title = "x", .Body = "b", .Severity = "s", .Level = "l",
                    .EventID = "e", .AckURL = "a", .SnoozeURL = "z", .SnoozeSeconds = 7, .URL = "u"};
  const vardel::Error into = vardel::api::DecodeFrame(text, reused);
  if (!frame.ok()) {
    Check(!frame.error().Message().empty());
    Check(into && into.Message() == frame.error().Message());
    return 0;
  }
  const AgentFrame& f = *frame;
  Check(!into && reused == f);
  for (const std::string* s : {&f.Type, &f.DeliveryID, &f.Title, &f.Body, &f.Severity, &f.Level, &f.EventID,
                               &f.AckURL, &f.SnoozeURL, &f.URL}) {
    Check(vardel::IsValidUTF8(*s));
  }

  vardel::Result<AgentFrame> spaced = vardel::api::DecodeFrame(" \r\n" + std::string(text) + "\t\n");
  Check(spaced.ok() && *spaced == f);
  Check(!vardel::api::DecodeFrame(std::string(text) + " {}").ok());

  const std::string body = vardel::api::EncodeAckRequest({f.DeliveryID});
  Check(vardel::IsValidUTF8(body));
  for (char c : body) {
    const unsigned char b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  vardel::Result<AgentFrame> back = vardel::api::DecodeFrame(body);
  Check(back.ok() && back->DeliveryID == f.DeliveryID && back->Title.empty());
  return 0;
}
