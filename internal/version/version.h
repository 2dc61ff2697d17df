// The version text, from values fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace vardel::version {

inline constexpr std::string_view kNumber = "1.20.0";

// The short id of the source commit ("unknown" outside a git checkout).
std::string_view Commit();
// The build time in UTC, RFC 3339 with whole seconds and "Z".
std::string_view BuildTime();

// Five lines without a final LF: "vardel-agent 1.20.0", "commit: <id>",
// "built: <time>", "<toolchain>: <its version>", "platform: <os>/<arch>".
std::string String();

// "vardel-agent/1.20.0", sent as the HTTP User-Agent.
inline std::string UserAgent() { return "vardel-agent/" + std::string(kNumber); }

}  // namespace vardel::version
