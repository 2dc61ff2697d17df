/*
 * Composes the Chinese texts for an outage and for a refused token. Both notices pass their error
 * through shortError to keep the body short, and the outage notice formats its start time with
 * when. Nothing is kept between calls.
 */
#include "cmd/vardel-agent/notice.h"

#include "internal/base/text.h"
#include "internal/link/link.h"

namespace vardel::cmd {

namespace {

constexpr std::string_view kStreamPrefix = "connecting to agent stream: ";
constexpr std::size_t kMaxError = 160;  // bytes of an error in a notice

// The error as the notice tells it: without the agent's own prefix, and
// cut after the last whole character within kMaxError bytes.
std::string shortError(const Error& err) {
  if (!err) return "服务器关闭了事件流";
  std::string_view text = err.Message();
  if (text.starts_with(kStreamPrefix)) text.remove_prefix(kStreamPrefix.size());
  if (text.size() <= kMaxError) return std::string(text);
  // Advances by whole characters: if 159 bytes are taken and the next character needs three, the
  // cut stays at 159. The ellipsis comes on top of the limit.
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + DecodeRune(text, end).width;
    if (next > kMaxError) break;
    end = next;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string when(std::time_t since, std::time_t now) {
  std::tm s{}, n{};
  localtime_r(&since, &s);
  localtime_r(&now, &n);
  char buf[64];
  // The day of the year repeats annually, so the year must match too.
  if (s.tm_year == n.tm_year && s.tm_yday == n.tm_yday) {
    std::strftime(buf, sizeof buf, "%H:%M", &s);
  } else {
    std::snprintf(buf, sizeof buf, "%d月%d日 %02d:%02d", s.tm_mon + 1, s.tm_mday, s.tm_hour, s.tm_min);
  }
  return buf;
}

}  // namespace

NoticeText OfflineNotice(std::string_view host, std::time_t since, std::time_t now, const Error& last) {
  return {"告警无法送达",
          "自 " + when(since, now) + " 起连不上告警服务器 " + std::string(host) + "：" + shortError(last) +
              "。\nvardel-agent 会一直重试，连上后此通知自动关闭。"};
}

NoticeText RefusedNotice(std::string_view host, const Error& err, std::string_view token_from) {
  return {"告警服务器拒绝了令牌",
          "告警服务器 " + std::string(host) + " 拒绝了本机的令牌（" + shortError(err) + "），告警无法送达。令牌来自" +
              std::string(token_from) + "。\nvardel-agent 会一直重试，令牌被接受后此通知自动关闭。"};
}

std::string ServerHost(std::string_view base_url) {
  Result<link::URL> url = link::ParseURL(base_url);
  // A URL that parses but has no host is also returned unchanged, so the notice still names
  // something.
  if (!url.ok() || url->host.empty()) return std::string(base_url);
  return url->HostPort();
}

bool TokenRefused(const Error& err) {
  // An error without a status, such as a failed connection, is not a refusal.
  const Error* status = err.Find(ErrorKind::kStatus);
  return status != nullptr && (status->Code() == 401 || status->Code() == 403);
}

}  // namespace vardel::cmd
