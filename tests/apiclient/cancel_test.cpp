// Destroying the server client's handles in every phase of a request, the
// limits on connecting, on response headers and on acks and answers, the
// callbacks' rules on the loop (a handle destroyed from its own callback or
// with its end already queued, frames one at a time across pauses), and the
// closing of idle connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "tests/apiclient/test_servers.h"
#include "tests/testutil/testutil.h"

namespace vardel::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Hex;
using testing::PyServers;

using Clock = std::chrono::steady_clock;

class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEnvironment();
    PyServers::Config config;
    config.origins = 1;
    config.silent = 1;
    servers_ = std::make_unique<PyServers>(config);
    loop_ = testing::NewLoop();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(servers_->Port("origin")); }
  int Silent() const { return servers_->Port("silent"); }

  // Runs the loop for a while with nothing to wait for.
  void Idle(Duration d) { loop_->RunUntil([] { return false; }, d); }

  std::unique_ptr<PyServers> servers_;
  std::unique_ptr<loop::Loop> loop_;
};

// A handle destroyed before the loop ran at all sends nothing while its
// connection is still being made (on a kept connection, a request goes out
// at once), and its callback never runs.
TEST_F(CancelTest, HandleDestroyedAtOnceOnANewConnectionSendsNothing) {
  Client client(*loop_, Origin() + "/agent", "tok-1");
  int calls = 0;
  auto count = [&calls](const Error&) { ++calls; };
  client.Ack("d-1", count).reset();
  client.AnswerByURL(Origin() + "/status/204", count).reset();
  client.OpenStream({.opened = [&] { ++calls; }, .frame = [&](api::AgentFrame&) { ++calls; }, .ended = count})
      .reset();
  Idle(300ms);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(servers_->TakeRequests().empty());
}

// Each case holds a request in one phase, waits until it is there, and
// destroys its handle: the connection is gone at once, and the callback
// never runs.
TEST_F(CancelTest, DestroyingAHandleEndsEveryPhase) {
  testing::FullBacklogListener full;
  const std::string silent = "127.0.0.1:" + std::to_string(Silent());
  const std::string data_seen = "DATA " + std::to_string(Silent());
  enum Op { kStream, kAck, kAnswer };
  struct Case {
    std::string name;
    Op op;
    std::string url;
    bool request_arrives;  // else: wait 200 ms
  };
  const std::vector<Case> cases = {
      {"connecting", kStream, "http://127.0.0.1:" + std::to_string(full.port()), false},
      // The silent peer gets the ClientHello and never answers.
      {"TLS handshake", kStream, "https://" + silent, true},
      {"waiting for the headers", kStream, "http://" + silent, true},
      {"ack waiting for the headers", kAck, "http://" + silent, true},
      {"answer waiting for the headers", kAnswer, "http://" + silent + "/events/e1/ack", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*loop_, c.url, "tok-1");
    const int sockets = testing::OpenTCPSockets();
    const int arrived = servers_->CountLines(data_seen);
    int calls = 0;
    auto count = [&calls](const Error&) { ++calls; };
    std::unique_ptr<Request> request;
    std::unique_ptr<Stream> stream;
    switch (c.op) {
      case kStream:
        stream = client.OpenStream({.opened = [&] { ++calls; }, .frame = [&](api::AgentFrame&) { ++calls; },
                                    .ended = count});
        break;
      case kAck: request = client.Ack("d-1", count); break;
      case kAnswer: request = client.AnswerByURL(c.url, count); break;
    }
    if (c.request_arrives) {
      ASSERT_TRUE(testing::RunUntilSeen(*loop_, [&] { return servers_->CountLines(data_seen) > arrived; }));
    } else {
      Idle(200ms);
    }
    EXPECT_EQ(testing::OpenTCPSockets(), sockets + 1) << "the request's connection";
    const Clock::time_point start = Clock::now();
    request.reset();
    stream.reset();
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_EQ(testing::OpenTCPSockets(), sockets) << "the connection stays open";
    Idle(200ms);
    EXPECT_EQ(calls, 0);
    servers_->TakeRequests();
  }
}

TEST_F(CancelTest, DestroyingAnOpenStreamClosesItsConnection) {
  for (const char* route : {"/hold", "/gzip"}) {
    SCOPED_TRACE(route);
    Client client(*loop_, Origin() + route, "tok-1");
    auto run = testing::Open(*loop_, client, 1);
    ASSERT_EQ(run->frames.size(), 1u);
    const int port = servers_->TakeRequests().at(0).client_port;
    // The next frame never comes.
    Idle(100ms);
    run->stream.reset();
    ASSERT_TRUE(servers_->WaitForLine("CLOSE " + std::to_string(servers_->Port("origin")) + " " + std::to_string(port)));
    Idle(100ms);
    EXPECT_FALSE(run->ended);
    EXPECT_EQ(run->frames.size(), 1u);
  }
}

// The limits on setting up a connection and on the stream's headers,
// lowered; none applies once the answer has begun.
TEST_F(CancelTest, ConnectHandshakeAndHeaderLimits) {
  testing::FullBacklogListener full;
  Options quick;
  quick.connect_timeout = 300ms;
  quick.tls_handshake_timeout = 300ms;
  quick.stream_header_timeout = 400ms;
  struct Case {
    std::string url;
    std::string want;  // empty: it opens
    Duration took;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(full.port()), "connecting to agent stream: connecting timed out after 300ms",
       300ms},
      {"https://127.0.0.1:" + std::to_string(Silent()),
       "connecting to agent stream: TLS handshake timed out after 300ms", 300ms},
      {"http://127.0.0.1:" + std::to_string(Silent()),
       "connecting to agent stream: no response headers within 400ms", 400ms},
      // A failure whose body stalls: given up at the limit all the same.
      {Origin() + "/errstall", "server returned 503: 503 Service Unavailable", 400ms},
      // A redirect and headers that take 250 ms: within the limit.
      {Origin() + "/redirect/302/" + testing::URLEncode(Origin() + "/slow/250"), "", 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client client(*loop_, c.url, "tok-1", quick);
    const Clock::time_point start = Clock::now();
    auto run = testing::Open(*loop_, client);
    const auto took = Clock::now() - start;
    if (c.want.empty()) {
      EXPECT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
    } else {
      ASSERT_TRUE(run->ended);
      EXPECT_EQ(run->ended->Message(), c.want);
    }
    EXPECT_GE(took, c.took);
    EXPECT_LT(took, c.took + 2s);
  }
  // No limit on the stream's headers by default.
  Options plain;
  plain.connect_timeout = 300ms;
  Client slow(*loop_, Origin() + "/slow/900", "tok-1", plain);
  auto run = testing::Open(*loop_, slow);
  EXPECT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
}

// Acks and answers give up at their limits, whether the server never answers
// or answers too late; a later request on the same connection has its own
// limit.
TEST_F(CancelTest, AcksAndAnswersGiveUpAtTheirLimits) {
  Options limits;
  limits.ack_timeout = 300ms;
  limits.answer_timeout = 600ms;
  const std::string silent = "http://127.0.0.1:" + std::to_string(Silent());
  Client to_silent(*loop_, silent, "tok-1", limits);
  Client slow(*loop_, Origin() + "/slow/900", "tok-1", limits);
  struct Case {
    std::string name;
    testing::Starter start;
    Duration limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ack without an answer", [&](auto done) { return to_silent.Ack("d-1", std::move(done)); }, 300ms,
       "sending ack: no response within 300ms"},
      {"answer without an answer",
       [&](auto done) { return to_silent.AnswerByURL(silent + "/events/e1/ack", std::move(done)); }, 600ms,
       "sending acknowledgement: no response within 600ms"},
      {"ack answered too late", [&](auto done) { return slow.Ack("d-1", std::move(done)); }, 300ms,
       "sending ack: no response within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    const Error err = Await(*loop_, c.start);
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 2s);
  }
  servers_->TakeRequests();

  // An ack keeps its connection, which then carries an answer that takes
  // 450 ms: longer than the ack's limit, within the answer's.
  Client quick(*loop_, Origin() + "/status/204", "tok-1", limits);
  ASSERT_FALSE(Await(*loop_, [&](auto done) { return quick.Ack("d-3", std::move(done)); }));
  const Error answered =
      Await(*loop_, [&](auto done) { return quick.AnswerByURL(Origin() + "/slow/450", std::move(done)); });
  EXPECT_FALSE(answered) << answered.Message();
  std::vector<testing::LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 1].client_port, reqs[reqs.size() - 2].client_port);

  // A redirect on that kept connection: its next hop, to a server that
  // never answers, is within the request's limit too.
  const Clock::time_point start = Clock::now();
  const Error redirected = Await(*loop_, [&](auto done) {
    return quick.AnswerByURL(Origin() + "/redirect/307/" + testing::URLEncode(silent + "/events/e1/ack"),
                             std::move(done));
  });
  EXPECT_EQ(redirected.Message(), "sending acknowledgement: no response within 600ms");
  EXPECT_LT(Clock::now() - start, 600ms + 2s);
}

// Under `unshare -m` with a resolver configuration that points at a UDP
// listener that never answers, a name lookup hangs; destroying the stream
// must end the request and let the client go at once, not after the
// resolver's timeout.
TEST_F(CancelTest, DestroyingEndsAHangingNameLookup) {
  if (const char* resolver = std::getenv("VARDEL_DNS_HANG_CHILD")) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, resolver, &addr.sin_addr), 1);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto start = Clock::now();
    {
      Client client(*loop_, "http://hang.vardel.example", "tok-1");
      int calls = 0;
      auto stream = client.OpenStream({.opened = [&] { ++calls; },
                                       .frame = [&](api::AgentFrame&) { ++calls; },
                                       .ended = [&](const Error&) { ++calls; }});
      Idle(300ms);
      char query[512];
      EXPECT_GT(recv(udp, query, sizeof query, MSG_DONTWAIT), 0) << "no lookup reached the silent resolver";
      const Clock::time_point destroyed = Clock::now();
      stream.reset();
      EXPECT_LT(Clock::now() - destroyed, 100ms);
      Idle(100ms);
      EXPECT_EQ(calls, 0);
    }
    // The resolver would give up after a minute; the client is gone long
    // before that.
    EXPECT_LT(Clock::now() - start, 20s);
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
       "--gtest_filter=CancelTest.DestroyingEndsAHangingNameLookup",
       conf, self},
      options);
  if (r.exit_status == 77 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "cannot make a mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Acknowledgements and answers run side by side, each started from the
// callback of the one before, while the stream stays open.
TEST_F(CancelTest, RequestsSideBySideBesideAnOpenStream) {
  Client client(*loop_, Origin() + "/agent", "tok-1");
  auto run = testing::Open(*loop_, client, 1);
  ASSERT_EQ(run->frames.size(), 1u);

  std::vector<Error> errors;
  int acks = 0, answers = 0;
  std::unique_ptr<Request> ack, answer;
  std::function<void()> next_ack = [&] {
    ack = client.Ack("d-" + std::to_string(acks), [&](const Error& err) {
      if (err) errors.push_back(err);
      if (++acks < 20) next_ack();
    });
  };
  std::function<void()> next_answer = [&] {
    answer = client.AnswerByURL(Origin() + "/status/204", [&](const Error& err) {
      if (err) errors.push_back(err);
      if (++answers < 20) next_answer();
    });
  };
  next_ack();
  next_answer();
  ASSERT_TRUE(loop_->RunUntil([&] { return acks == 20 && answers == 20; }, 20s));
  for (const Error& e : errors) ADD_FAILURE() << e.Message();
  EXPECT_EQ(servers_->TakeRequests().size(), 41u);
  EXPECT_FALSE(run->ended);
}

// ---- the callbacks on the loop ----

// A callback may destroy its own handle and start new requests; a handle
// destroyed inside any of the stream's handlers hears nothing more.
TEST_F(CancelTest, CallbackDestroysItsOwnHandle) {
  Client client(*loop_, Origin() + "/status/204", "tok-1");
  std::unique_ptr<Request> first, second;
  Error second_error = Error::New("not run");
  first = client.Ack("d-1", [&](const Error& err) {
    EXPECT_FALSE(err) << err.Message();
    first.reset();
    second = client.Ack("d-2", [&](const Error& e) {
      second_error = e;
      second.reset();
    });
  });
  ASSERT_TRUE(loop_->RunUntil([&] { return !first && !second && !second_error; }, 10s));
  EXPECT_EQ(servers_->TakeRequests().size(), 2u);

  const std::string frames = "data: {\"title\":\"a\"}\ndata: {\"title\":\"b\"}\ndata: {\"title\":\"c\"}\n";
  enum Where { kOpened, kFirstFrame, kEnded };
  for (Where where : {kOpened, kFirstFrame, kEnded}) {
    SCOPED_TRACE(where);
    Client streamer(*loop_, Origin() + "/stream/" + Hex(frames), "tok-1");
    std::unique_ptr<Stream> stream;
    std::vector<std::string> seen;
    stream = streamer.OpenStream({
        .opened = [&] {
          seen.push_back("opened");
          if (where == kOpened) stream.reset();
        },
        .frame = [&](api::AgentFrame& f) {
          seen.push_back(f.Title);
          if (where == kFirstFrame) stream.reset();
        },
        .ended = [&](const Error& err) {
          seen.push_back(err ? err.Message() : "ended");
          if (where == kEnded) stream.reset();
        },
    });
    ASSERT_TRUE(loop_->RunUntil([&] { return !stream; }, 10s));
    Idle(100ms);
    const std::vector<std::vector<std::string>> want = {
        {"opened"}, {"opened", "a"}, {"opened", "a", "b", "c", "ended"}};
    EXPECT_EQ(seen, want[where]);
  }
}

// A handle destroyed while its end is already known, before its callback
// ran: the callback never runs.
TEST_F(CancelTest, HandleDestroyedWithItsEndQueued) {
  int calls = 0;
  auto count = [&calls](const Error&) { ++calls; };
  // Errors known at once are told on a later iteration.
  Client client(*loop_, "ftp://127.0.0.1", "tok-1");
  client.Ack("d-1", count).reset();
  client.AnswerByURL("http://[::1/x", count).reset();
  client.OpenStream({.opened = [] {}, .frame = [](api::AgentFrame&) {}, .ended = count}).reset();

  // A stream that ended while paused, with a frame still to hand on.
  Client streamer(*loop_, Origin() + "/stream/" + Hex("data: {}\ndata: {}\n"), "tok-1");
  std::unique_ptr<Stream> stream;
  int frames = 0;
  stream = streamer.OpenStream({.opened = [] {},
                                .frame = [&](api::AgentFrame&) {
                                  ++frames;
                                  stream->Pause();
                                },
                                .ended = count});
  ASSERT_TRUE(loop_->RunUntil([&] { return frames == 1; }, 10s));
  ASSERT_TRUE(servers_->WaitForLine("CLOSE " + std::to_string(servers_->Port("origin")) + " " +
                                    std::to_string(servers_->TakeRequests().at(0).client_port)));
  Idle(100ms);  // the end reaches the client while the stream is paused
  stream.reset();

  Idle(200ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(frames, 1);

  // Two acks, the first done of which destroys the other, whether or not
  // the other's answer has come too.
  Client acker(*loop_, Origin() + "/status/204", "tok-1");
  std::unique_ptr<Request> a, b;
  int done = 0;
  a = acker.Ack("d-a", [&](const Error&) {
    ++done;
    b.reset();
  });
  b = acker.Ack("d-b", [&](const Error&) {
    ++done;
    a.reset();
  });
  ASSERT_TRUE(loop_->RunUntil([&] { return done > 0; }, 10s));
  Idle(200ms);
  EXPECT_EQ(done, 1);
}

// Frames are handed on one at a time and in order, never while the stream
// is paused, and the end only after the last, wherever the body is cut into
// the pieces that arrive.
TEST_F(CancelTest, FramesOneAtATimeAcrossPausesWhereverTheBodyIsCut) {
  const std::string body = "data: {\"title\":\"a\"}\n\ndata: {\"title\":\"b\"}\r\n: x\ndata: {\"title\":\"c\"}\n";
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto split = std::make_unique<Client>(*loop_, Origin() + "/split/" + std::to_string(cut) + "/" + Hex(body), "tok-1");
    std::unique_ptr<Stream> stream;
    bool paused = false;
    int wrong = 0;  // handler calls while paused
    std::string seen;
    std::optional<Error> ended;
    loop::Timer resume(*loop_, [&] {
      paused = false;
      stream->Resume();
      if (paused) ++wrong;  // Resume hands on nothing by itself
    });
    stream = split->OpenStream({.opened = [] {},
                                .frame = [&](api::AgentFrame& f) {
                                  if (paused) ++wrong;
                                  seen += f.Title;
                                  paused = true;
                                  stream->Pause();
                                  ASSERT_FALSE(resume.After(5ms));
                                },
                                .ended = [&](const Error& err) {
                                  if (paused) ++wrong;
                                  ended = err;
                                }});
    ASSERT_TRUE(loop_->RunUntil([&] { return ended.has_value(); }, 10s));
    EXPECT_FALSE(*ended) << ended->Message();
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(wrong, 0);
  }
}

// ---- idle connections ----

// The client port of the one request logged since the last call.
int OnlyRequestPort(PyServers& servers) {
  std::vector<testing::LoggedRequest> reqs = servers.TakeRequests();
  EXPECT_EQ(reqs.size(), 1u);
  return reqs.empty() ? -1 : reqs[0].client_port;
}

// Kept connections are closed by one wake-up of the loop, the idle limit
// after the last use of any ended; nothing else wakes the loop while the
// stream is open and silent, not even while a connection is in use when
// its earlier use would have made it due; the stream stays.
TEST_F(CancelTest, IdleConnectionsAreClosedAtTheirLimitWithOneWakeUpAndTheStreamStays) {
  Options options;
  options.idle_timeout = 1s;
  Client client(*loop_, Origin() + "/agent", "tok-1", options);
  auto run = testing::Open(*loop_, client, 1);
  ASSERT_EQ(run->frames.size(), 1u);
  const int stream_port = OnlyRequestPort(*servers_);
  sd_event* e = loop_->get();

  // Two answers at once: two connections.
  std::optional<Error> first, second;
  auto a = client.AnswerByURL(Origin() + "/slow/100", [&](const Error& err) { first = err; });
  auto b = client.AnswerByURL(Origin() + "/slow/100", [&](const Error& err) { second = err; });
  ASSERT_TRUE(loop_->RunUntil([&] { return first && second; }, 5s));
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  std::vector<testing::LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::vector<int> ports = {reqs[0].client_port, reqs[1].client_port};
  ASSERT_NE(ports[0], ports[1]);

  // 0.5 s later, an answer that takes 0.8 s on one of them: the loop sleeps
  // until its response comes, though the connection's first use made it
  // due meanwhile.
  Idle(500ms);
  std::optional<Error> answered;
  auto answer = client.AnswerByURL(Origin() + "/slow/800", [&](const Error& err) { answered = err; });
  const Clock::time_point sent = Clock::now();
  ASSERT_GT(sd_event_run(e, 5'000'000), 0);
  EXPECT_GE(Clock::now() - sent, 700ms) << "the loop woke while the connection was in use";
  ASSERT_TRUE(loop_->RunUntil([&] { return answered.has_value(); }, 5s));
  const Clock::time_point last_use = Clock::now();
  EXPECT_FALSE(*answered) << answered->Message();
  const int reused = OnlyRequestPort(*servers_);
  EXPECT_TRUE(reused == ports[0] || reused == ports[1]) << "no kept connection was used";

  // Whatever the answer left to do on the loop is done at once.
  for (int i = 0; i < 100 && sd_event_run(e, 0) > 0; ++i) {
  }
  // One wake-up, when the connections are due.
  ASSERT_GT(sd_event_run(e, 5'000'000), 0);
  EXPECT_GE(Clock::now() - last_use, 1s);
  EXPECT_LT(Clock::now() - last_use, 1500ms);
  const std::string origin = std::to_string(servers_->Port("origin"));
  for (int p : ports) EXPECT_TRUE(servers_->WaitForLine("CLOSE " + origin + " " + std::to_string(p)));
  // Then nothing more for three limits.
  EXPECT_EQ(sd_event_run(e, 3'000'000), 0);

  EXPECT_FALSE(servers_->HasLine("CLOSE " + origin + " " + std::to_string(stream_port)));
  EXPECT_FALSE(run->ended);
}

}  // namespace
}  // namespace vardel::apiclient
