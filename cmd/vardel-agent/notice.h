// The words of the agent's own notice on the desktop: alerts cannot reach
// the person, because the server is out of reach or refused the token. In
// the language of the notification buttons (已处理, 等 N 分钟, 打开).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vardel::cmd {

struct NoticeText {
  std::string title;
  std::string body;

  bool operator==(const NoticeText&) const = default;
};

// No stream has been open since `since`; `last` is why the last attempt
// failed (empty: the server closed the stream). Times in local time: the
// time of day alone when `since` is today, else the date too.
NoticeText OfflineNotice(std::string_view host, std::time_t since, std::time_t now, const Error& last);
// The server answered the stream request with 401 or 403 (`err`); the
// token came from `token_from`.
NoticeText RefusedNotice(std::string_view host, const Error& err, std::string_view token_from);

// The host (and port, when given) of the server base URL; the URL itself
// when it does not parse.
std::string ServerHost(std::string_view base_url);
// Whether err is the server refusing the token: status 401 or 403.
bool TokenRefused(const Error& err);

}  // namespace vardel::cmd
