// The words of the agent's notice on the desktop: when alerts stopped
// arriving, from which server, why, and where a refused token came from.
#include "cmd/vardel-agent/notice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/apiclient/errors.h"

namespace vardel::cmd {
namespace {

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  static constexpr std::time_t kNow = 1'797'591'600;  // 2026/12/18 11:00:00 UTC
};

TEST_F(NoticeTest, OfflineSaysSinceWhenFromWhichServerAndWhy) {
  const Error refused = Wrapf("connecting to agent stream: ",
                              Error::New("Failed to connect to alerts.example.com port 443 after 3 ms: Couldn't connect to server"));
  const NoticeText today = OfflineNotice("alerts.example.com", kNow - 150, kNow, refused);
  EXPECT_EQ(today.title, "告警无法送达");
  EXPECT_EQ(today.body,
            "自 10:57 起连不上告警服务器 alerts.example.com：Failed to connect to alerts.example.com port 443 after 3 ms: "
            "Couldn't connect to server。\nvardel-agent 会一直重试，连上后此通知自动关闭。");
  // Since another day: the date too. A stream the server closed: said so.
  const NoticeText days = OfflineNotice("h", kNow - 2 * 86'400, kNow, Error());
  EXPECT_EQ(days.body, "自 12月16日 11:00 起连不上告警服务器 h：服务器关闭了事件流。\nvardel-agent 会一直重试，连上后此通知自动关闭。");
}

TEST_F(NoticeTest, ALongErrorIsCutAfterAWholeCharacter) {
  // 159 bytes, then a character of three: it does not fit in 160.
  const std::string text = std::string(159, 'x') + "警" + std::string(50, 'y');
  const NoticeText n = OfflineNotice("h", kNow, kNow, Error::New(text));
  EXPECT_NE(n.body.find("：" + std::string(159, 'x') + "…。"), std::string::npos) << n.body;
  const std::string exact(160, 'z');
  EXPECT_NE(OfflineNotice("h", kNow, kNow, Error::New(exact)).body.find("：" + exact + "。"), std::string::npos);
}

TEST_F(NoticeTest, ARefusedTokenSaysWhereItCameFrom) {
  const Error err = apiclient::StatusError(401, "unknown agent");
  EXPECT_TRUE(TokenRefused(err));
  const NoticeText n = RefusedNotice("alerts.example.com", err, "设置文件 /home/u/.config/vardel/agent.env");
  EXPECT_EQ(n.title, "告警服务器拒绝了令牌");
  EXPECT_EQ(n.body,
            "告警服务器 alerts.example.com 拒绝了本机的令牌（server returned 401: unknown agent），告警无法送达。"
            "令牌来自设置文件 /home/u/.config/vardel/agent.env。\nvardel-agent 会一直重试，令牌被接受后此通知自动关闭。");
}

TEST(TokenRefused, OnlyStatus401And403) {
  EXPECT_TRUE(TokenRefused(apiclient::StatusError(403, "forbidden")));
  EXPECT_TRUE(TokenRefused(Wrapf("x: ", apiclient::StatusError(401, "no"))));
  EXPECT_FALSE(TokenRefused(apiclient::StatusError(404, "Not Found")));
  EXPECT_FALSE(TokenRefused(apiclient::StatusError(500, "401")));
  EXPECT_FALSE(TokenRefused(Error::New("server returned 401: looks like one")));
  EXPECT_FALSE(TokenRefused(Error()));
}

TEST(ServerHost, HostAndPortOfTheBaseURL) {
  EXPECT_EQ(ServerHost("https://alerts.example.com"), "alerts.example.com");
  EXPECT_EQ(ServerHost("http://127.0.0.1:8080/vardel"), "127.0.0.1:8080");
  EXPECT_EQ(ServerHost("https://u:p@[::1]:9/"), "[::1]:9");
  EXPECT_EQ(ServerHost("not a url"), "not a url");
}

}  // namespace
}  // namespace vardel::cmd
