#include "internal/apiclient/frame.h"

#include <string_view>

namespace vardel::apiclient {

Result<api::AgentFrame> ReadFrame(BufReader& reader) {
  constexpr std::string_view kDataPrefix = "data: ";
  for (;;) {
    Result<std::string_view> read = reader.ReadLine();
    if (!read.ok()) return read.error();
    std::string_view line = *read;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with(kDataPrefix)) continue;
    Result<api::AgentFrame> frame = api::DecodeFrame(line.substr(kDataPrefix.size()));
    if (!frame.ok()) return Wrapf("decoding SSE frame: ", frame.error());
    return frame;
  }
}

}  // namespace vardel::apiclient
