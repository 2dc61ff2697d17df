// Cancellation of the server client in every phase of a request, the limits
// on connecting and on acks and answers, concurrent use from several threads,
// and the closing of idle connections.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiclient/client.h"
#include "internal/base/reader.h"
#include "tests/apiclient/test_servers.h"
#include "tests/testutil/testutil.h"

namespace vardel::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::PyServers;
using testing::Watchdog;

using Clock = std::chrono::steady_clock;

// Runs fn on its own thread and returns its error, which must come at once
// after `wake` ran; if it has not come 10 s after, the process ends: the
// call would never return.
Error RunAndWake(std::function<Error()> fn, std::function<void()> wait_for_phase, std::function<void()> wake) {
  auto task = std::make_shared<std::packaged_task<Error()>>(std::move(fn));
  std::future<Error> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  wait_for_phase();
  const Clock::time_point woken = Clock::now();
  wake();
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return after the cancellation";
    std::_Exit(1);
  }
  EXPECT_LT(Clock::now() - woken, 1s) << "the call returned late after the cancellation";
  return result.get();
}

class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEnvironment();
    PyServers::Config config;
    config.origins = 1;
    config.silent = 1;
    servers_ = std::make_unique<PyServers>(config);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(servers_->Port("origin")); }
  int Silent() const { return servers_->Port("silent"); }

  std::unique_ptr<PyServers> servers_;
};

TEST_F(CancelTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  Client client(Origin() + "/agent", "tok-1");
  Result<std::unique_ptr<Body>> body = client.Stream(ctx);
  EXPECT_TRUE(body.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(body.error().Message().starts_with("connecting to agent stream: ")) << body.error().Message();
  const Error ack = client.Ack(ctx, "d-1");
  EXPECT_TRUE(ack.Is(ErrorKind::kCancelled));
  EXPECT_TRUE(ack.Message().starts_with("sending ack: ")) << ack.Message();
  const Error answer = client.AnswerByURL(ctx, Origin() + "/status/204");
  EXPECT_TRUE(answer.Is(ErrorKind::kCancelled));
  EXPECT_TRUE(answer.Message().starts_with("sending acknowledgement: ")) << answer.Message();
  EXPECT_TRUE(servers_->TakeRequests().empty());
}

// Each case blocks a request in one phase, waits until it is there, and
// cancels: the request returns the cancellation.
TEST_F(CancelTest, CancellationWakesEveryPhase) {
  testing::FullBacklogListener full;
  const std::string silent = "127.0.0.1:" + std::to_string(Silent());
  const std::string data_seen = "DATA " + std::to_string(Silent());
  enum Op { kStream, kAck, kAnswer };
  struct Case {
    std::string name;
    Op op;
    std::string url;
    std::function<void()> wait;
    std::string prefix;
  };
  auto request_arrived = [&] { ASSERT_TRUE(servers_->WaitForLine(data_seen)); };
  const std::vector<Case> cases = {
      {"connecting", kStream, "http://127.0.0.1:" + std::to_string(full.port()),
       [] { std::this_thread::sleep_for(200ms); }, "connecting to agent stream: "},
      // The silent peer gets the ClientHello and never answers.
      {"TLS handshake", kStream, "https://" + silent, request_arrived, "connecting to agent stream: "},
      {"waiting for the headers", kStream, "http://" + silent, request_arrived, "connecting to agent stream: "},
      {"ack waiting for the headers", kAck, "http://" + silent, request_arrived, "sending ack: "},
      {"answer waiting for the headers", kAnswer, "http://" + silent + "/events/e1/ack", request_arrived,
       "sending acknowledgement: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto client = std::make_shared<Client>(c.url, "tok-1");
    const Error err = RunAndWake(
        [client, ctx = ctx, op = c.op, url = c.url]() -> Error {
          switch (op) {
            case kStream: return client->Stream(ctx).error();
            case kAck: return client->Ack(ctx, "d-1");
            case kAnswer: return client->AnswerByURL(ctx, url);
          }
          return {};
        },
        c.wait, [cancel = cancel] { cancel.Cancel(); });
    EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
  }
}

TEST_F(CancelTest, CancellationWakesAnOpenBody) {
  for (const char* route : {"/hold", "/gzip"}) {
    SCOPED_TRACE(route);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Client client(Origin() + route, "tok-1");
    Result<std::unique_ptr<Body>> body = client.Stream(ctx);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    BufReader reader(**body, 4096);
    ASSERT_TRUE(reader.ReadLine().ok());
    // The next read waits for a frame that never comes.
    Result<std::size_t> n = std::size_t{0};
    const Error err = RunAndWake(
        [&]() -> Error {
          char buf[64];
          return (*body)->Read(buf, sizeof buf).error();
        },
        [] { std::this_thread::sleep_for(100ms); }, [cancel = cancel] { cancel.Cancel(); });
    EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.Message();
    char buf[64];
    EXPECT_TRUE((*body)->Read(buf, sizeof buf).error().Is(ErrorKind::kCancelled));
  }
}

// The limits on setting up a connection, lowered; none applies once the
// request is sent.
TEST_F(CancelTest, ConnectAndHandshakeLimits) {
  testing::FullBacklogListener full;
  Options quick;
  quick.connect_timeout = 300ms;
  quick.tls_handshake_timeout = 300ms;
  Watchdog dog;

  Client connect("http://127.0.0.1:" + std::to_string(full.port()), "tok-1", quick);
  Error err = connect.Stream(dog.ctx()).error();
  EXPECT_EQ(err.Message(), "connecting to agent stream: connecting timed out after 300ms");

  Client handshake("https://127.0.0.1:" + std::to_string(Silent()), "tok-1", quick);
  err = handshake.Stream(dog.ctx()).error();
  EXPECT_EQ(err.Message(), "connecting to agent stream: TLS handshake timed out after 300ms");

  Client slow(Origin() + "/slow/900", "tok-1", quick);
  Result<std::unique_ptr<Body>> body = slow.Stream(dog.ctx());
  EXPECT_TRUE(body.ok()) << body.error().Message();
  EXPECT_FALSE(dog.fired());
}

// Acks and answers give up at their limits, whether the server never answers
// or answers too late; the stream has no limit, also on a kept connection
// that such a request used before.
TEST_F(CancelTest, AcksAndAnswersGiveUpAtTheirLimitsAndTheStreamHasNone) {
  Options limits;
  limits.ack_timeout = 300ms;
  limits.answer_timeout = 600ms;
  Watchdog dog;
  const std::string silent = "http://127.0.0.1:" + std::to_string(Silent());
  Client to_silent(silent, "tok-1", limits);
  Client slow(Origin() + "/slow/900", "tok-1", limits);
  struct Case {
    std::string name;
    std::function<Error()> call;
    Duration limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ack without an answer", [&] { return to_silent.Ack(dog.ctx(), "d-1"); }, 300ms,
       "sending ack: no response within 300ms"},
      {"answer without an answer", [&] { return to_silent.AnswerByURL(dog.ctx(), silent + "/events/e1/ack"); },
       600ms, "sending acknowledgement: no response within 600ms"},
      {"ack answered too late", [&] { return slow.Ack(dog.ctx(), "d-1"); }, 300ms,
       "sending ack: no response within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    const Error err = c.call();
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 2s);
  }
  servers_->TakeRequests();

  // The answer's connection is kept and then carries the stream, whose
  // answer takes 900 ms: longer than either limit.
  ASSERT_FALSE(slow.AnswerByURL(dog.ctx(), Origin() + "/status/204"));
  Result<std::unique_ptr<Body>> body = slow.Stream(dog.ctx());
  ASSERT_TRUE(body.ok()) << body.error().Message();
  std::vector<testing::LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].client_port, reqs[0].client_port);
  EXPECT_FALSE(dog.fired());
}

// Under `unshare -m` with a resolver configuration that points at a UDP
// listener that never answers, a name lookup hangs; cancelling must end the
// request and let the client go at once, not after the resolver's timeout.
TEST_F(CancelTest, CancellationWakesAHangingNameLookup) {
  if (const char* resolver = std::getenv("VARDEL_DNS_HANG_CHILD")) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, resolver, &addr.sin_addr), 1);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto start = std::chrono::steady_clock::now();
    {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto client = std::make_shared<Client>("http://hang.vardel.example", "tok-1");
      const Error err = RunAndWake([client, ctx = ctx] { return client->Stream(ctx).error(); },
                                   [] { std::this_thread::sleep_for(300ms); }, [cancel = cancel] { cancel.Cancel(); });
      EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.Message();
      char query[512];
      EXPECT_GT(recv(udp, query, sizeof query, MSG_DONTWAIT), 0) << "no lookup reached the silent resolver";
    }
    // The resolver would give up after a minute; the client is gone long
    // before that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    close(udp);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare -m and a bind mount over /etc/resolv.conf";
  testutil::TempDir dir;
  const std::string conf = dir.Sub("resolv.conf");
  // A loopback address of its own, so that runs side by side do not meet.
  const std::string resolver = "127.9." + std::to_string((getpid() >> 8) & 255) + "." +
                               std::to_string((getpid() & 254) + 1);
  testutil::WriteFile(conf, "nameserver " + resolver + "\noptions timeout:30 attempts:2\n");
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  testutil::RunOptions options;
  options.env = {{"VARDEL_DNS_HANG_CHILD", resolver}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  testutil::RunResult r = testutil::Run(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind \"$0\" /etc/resolv.conf || exit 77; exec \"$1\" "
       "--gtest_filter=CancelTest.CancellationWakesAHangingNameLookup",
       conf, self},
      options);
  if (r.exit_status == 77 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "cannot make a mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The stream connection and the action handler share one client: the
// stream stays open while acknowledgements and answers run on two threads.
TEST_F(CancelTest, ConcurrentRequestsBesideAnOpenStream) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Watchdog dog;
  Client client(Origin() + "/agent", "tok-1");
  Result<std::unique_ptr<Body>> body = client.Stream(ctx);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  BufReader reader(**body, 4096);
  ASSERT_TRUE(reader.ReadLine().ok());

  std::vector<Error> ack_errors, answer_errors;
  std::thread acks([&] {
    for (int i = 0; i < 20; ++i) ack_errors.push_back(client.Ack(dog.ctx(), "d-" + std::to_string(i)));
  });
  std::thread answers([&] {
    for (int i = 0; i < 20; ++i) answer_errors.push_back(client.AnswerByURL(dog.ctx(), Origin() + "/status/204"));
  });
  std::thread stopper([&, cancel = cancel] {
    acks.join();
    answers.join();
    cancel.Cancel();
  });
  Result<std::string_view> line = reader.ReadLine();
  stopper.join();
  EXPECT_TRUE(line.error().Is(ErrorKind::kCancelled)) << line.error().Message();
  for (const Error& e : ack_errors) EXPECT_FALSE(e) << e.Message();
  for (const Error& e : answer_errors) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(servers_->TakeRequests().size(), 41u);
  EXPECT_FALSE(dog.fired());
}

// ---- idle connections ----

// The client port of the one request logged since the last call.
int OnlyRequestPort(PyServers& servers) {
  std::vector<testing::LoggedRequest> reqs = servers.TakeRequests();
  EXPECT_EQ(reqs.size(), 1u);
  return reqs.empty() ? -1 : reqs[0].client_port;
}

// A field of /proc/self/task/<tid>/status, e.g. "voluntary_ctxt_switches".
std::string TaskStatus(const std::string& tid, const std::string& key) {
  const std::string status = testutil::ReadFile("/proc/self/task/" + tid + "/status");
  const std::size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

// The id of this process's thread with the given name, or "".
std::string ThreadNamed(const std::string& name) {
  std::string found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string tid = entry->d_name;
    if (testutil::ReadFile("/proc/self/task/" + tid + "/comm") == name + "\n") found = tid;
  }
  closedir(dir);
  return found;
}

// The times the thread with this id went to sleep.
long Sleeps(const std::string& tid) { return std::stol(TaskStatus(tid, "voluntary_ctxt_switches")); }

// Waits until the thread sleeps and stays asleep for a moment: a thread just
// started may not have reached its wait yet.
void WaitUntilAsleep(const std::string& tid, const Watchdog& dog) {
  for (long last = -1; !dog.fired();) {
    if (TaskStatus(tid, "State").rfind("S", 0) == 0) {
      const long now = Sleeps(tid);
      if (now == last) return;
      last = now;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The closing thread sleeps until the connection is due, counted from the
// end of its last use, and wakes then to close it.
TEST_F(CancelTest, IdleConnectionIsClosedAfterTheLimitCountedFromItsLastUse) {
  Options options;
  options.idle_timeout = 2s;
  Client client(Origin() + "/agent", "tok-1", options);
  Watchdog dog;
  const std::string closer = ThreadNamed("vardel-idle");
  ASSERT_FALSE(closer.empty()) << "no closing thread";
  WaitUntilAsleep(closer, dog);
  ASSERT_FALSE(client.Ack(dog.ctx(), "d-1"));
  const int port = OnlyRequestPort(*servers_);
  const long before = Sleeps(closer);
  // Used again 1 s later by an answer that takes 1.5 s: the same
  // connection, in use at the moment the first use would have made it due.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(client.AnswerByURL(dog.ctx(), Origin() + "/slow/1500"));
  const Clock::time_point last_use = Clock::now();
  EXPECT_EQ(OnlyRequestPort(*servers_), port);

  std::this_thread::sleep_until(last_use + 1700ms);
  EXPECT_EQ(Sleeps(closer), before) << "the closing thread woke before the connection was due";
  const std::string closed = "CLOSE " + std::to_string(servers_->Port("origin")) + " " + std::to_string(port);
  EXPECT_FALSE(servers_->HasLine(closed));

  // No further request: the client closes the connection by itself.
  ASSERT_TRUE(servers_->WaitForLine(closed));
  EXPECT_GE(Clock::now() - last_use, 2s);
  WaitUntilAsleep(closer, dog);  // the count grows when it sleeps again
  EXPECT_GT(Sleeps(closer), before);
  EXPECT_FALSE(dog.fired());
}

// Each idle connection costs its closing thread one wake-up, and an open
// stream is never closed for being silent.
TEST_F(CancelTest, IdleConnectionsAreClosedWithOneWakeUpEachAndTheStreamStays) {
  Options options;
  options.idle_timeout = 500ms;
  Client client(Origin() + "/agent", "tok-1", options);
  Watchdog dog(30s);
  Result<std::unique_ptr<Body>> body = client.Stream(dog.ctx());
  ASSERT_TRUE(body.ok()) << body.error().Message();
  const int stream_port = OnlyRequestPort(*servers_);

  // Two kept connections: an ack made while a slow answer holds another.
  Error answered;
  std::thread answer([&] { answered = client.AnswerByURL(dog.ctx(), Origin() + "/slow/300"); });
  std::vector<testing::LoggedRequest> reqs;
  while (reqs.empty() && !dog.fired()) {
    std::this_thread::sleep_for(10ms);
    reqs = servers_->TakeRequests();
  }
  ASSERT_FALSE(client.Ack(dog.ctx(), "d-1"));
  answer.join();
  ASSERT_FALSE(answered) << answered.Message();
  reqs.push_back(servers_->TakeRequests().at(0));
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_NE(reqs[0].client_port, reqs[1].client_port);

  const std::string closer = ThreadNamed("vardel-idle");
  ASSERT_FALSE(closer.empty()) << "no closing thread";
  WaitUntilAsleep(closer, dog);
  const long before = Sleeps(closer);

  const std::string origin = std::to_string(servers_->Port("origin"));
  for (const auto& r : reqs) {
    ASSERT_TRUE(servers_->WaitForLine("CLOSE " + origin + " " + std::to_string(r.client_port)));
  }
  // Three more limits of silence, in which a timer that polls would wake.
  std::this_thread::sleep_for(1500ms);
  const long wakeups = Sleeps(closer) - before;
  EXPECT_GE(wakeups, 1);
  EXPECT_LE(wakeups, 2);

  EXPECT_FALSE(servers_->HasLine("CLOSE " + origin + " " + std::to_string(stream_port)));
  BufReader reader(**body, 4096);
  EXPECT_TRUE(reader.ReadLine().ok());
  EXPECT_FALSE(dog.fired());
}

}  // namespace
}  // namespace vardel::apiclient
