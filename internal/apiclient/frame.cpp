#include "internal/apiclient/frame.h"

#include <string_view>

namespace vardel::apiclient {

Error ReadFrame(BufReader& reader, api::AgentFrame& into) {
  constexpr std::string_view kDataPrefix = "data: ";
  for (;;) {
    Result<std::string_view> read = reader.ReadLine();
    if (!read.ok()) return read.error();
    std::string_view line = *read;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with(kDataPrefix)) continue;
    if (Error err = api::DecodeFrame(line.substr(kDataPrefix.size()), into)) {
      return Wrapf("decoding SSE frame: ", err);
    }
    return {};
  }
}

Result<api::AgentFrame> ReadFrame(BufReader& reader) {
  api::AgentFrame frame;
  if (Error err = ReadFrame(reader, frame)) return err;
  return frame;
}

}  // namespace vardel::apiclient
