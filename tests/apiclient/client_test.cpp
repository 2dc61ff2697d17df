// The server client against real HTTP servers on 127.0.0.1: request shapes,
// status errors, redirects, proxies, gzip, HTTPS with HTTP/2.
#include "internal/apiclient/client.h"
#include "internal/apiclient/proxy.h"
#include "internal/link/link.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/apiclient/test_servers.h"

namespace vardel::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Hex;
using testing::LoggedRequest;
using testing::PyServers;
using testing::URLEncode;

// Compared whole with the header of the stream and ack requests, so a new agent version has to be
// entered here too.
const std::string kUserAgent = "vardel-agent/1.20.0";

// Gives each test its own servers and loop. Two origins let a redirect change port while the host
// stays the same, and two proxies let a test tell by port which variable was chosen. The servers
// log what they receive; TakeRequests hands the log over and empties it, so each call sees only
// the requests since the last one.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any client is built, because a client reads its proxy variables at
    // construction and a variable left in the process would redirect the tests' traffic.
    testing::ResetEnvironment();
    PyServers::Config config;
    config.origins = 2;
    config.proxies = 2;
    servers_ = std::make_unique<PyServers>(config);
    loop_ = testing::NewLoop();
  }

  // Turns the callback interface into a plain call: Await runs the loop until done is called and
  // returns the error it was given. An Error that tests false means success, hence the many
  // ASSERT_FALSE(Ack(...)).
  Error Ack(Client& client, const std::string& id) {
    return Await(*loop_, [&](auto done) { return client.Ack(id, std::move(done)); });
  }
  // Takes a complete URL, which is used as it stands; the client's base plays no part. Tests can
  // therefore point the client at one route and the answer at another.
  Error Answer(Client& client, const std::string& url) {
    return Await(*loop_, [&](auto done) { return client.AnswerByURL(url, std::move(done)); });
  }
  // The stream's failure: how it ended without opening.
  Error StreamError(Client& client) {
    auto run = testing::Open(*loop_, client);
    EXPECT_FALSE(run->opened);
    // If the stream has not ended either, this returns an empty Error, so the caller's message
    // comparison fails instead of an empty optional being read.
    return run->ended.value_or(Error());
  }

  int Port(int i = 0) const { return servers_->Port("origin", i); }
  std::string Origin(int i = 0) const { return "http://127.0.0.1:" + std::to_string(Port(i)); }
  // Apart from localhost, a host passed here resolves only if the client was built with
  // NamedHosts().
  std::string At(const std::string& host, int i = 0) const {
    return "http://" + host + ":" + std::to_string(Port(i));
  }

  // Names for the loopback servers, for the host rules of redirects and
  // proxies.
  Options NamedHosts() const {
    Options o;
    for (const char* host : {"a.test", "sub.a.test", "other.test", "xa.test"}) {
      for (int i = 0; i < 2; ++i) {
        o.resolve.push_back(std::string(host) + ":" + std::to_string(Port(i)) + ":127.0.0.1");
      }
    }
    return o;
  }

  std::unique_ptr<Client> NewClient(const std::string& base, const std::string& token = "tok-1",
                                    Options options = {}) {
    return std::make_unique<Client>(*loop_, base, token, std::move(options));
  }

  // Members are destroyed in reverse order, so the loop goes before the servers. Clients and runs
  // are locals of the tests and are gone before either.
  std::unique_ptr<PyServers> servers_;
  std::unique_ptr<loop::Loop> loop_;
};

TEST_F(ClientTest, RequestShapes) {
  // One data line followed by a comment line. The comment yields no frame, and the data line
  // counts without a blank line after it, so exactly one frame is expected below.
  const std::string frames = "data: {\"title\":\"a\"}\n: comment\n";
  // The route carries the reply: the server sends back the bytes given in hex. The client adds its
  // own endpoint path after the base, and the server picks its behaviour from the front of the
  // path, so any route can serve as a base.
  auto client = NewClient(Origin() + "/stream/" + Hex(frames), "tok-1");
  auto run = testing::Open(*loop_, *client);
  ASSERT_TRUE(testing::RunToEnd(*loop_, *run));
  EXPECT_TRUE(run->opened);
  EXPECT_FALSE(*run->ended) << run->ended->Message();
  ASSERT_EQ(run->frames.size(), 1u);
  EXPECT_EQ(run->frames[0], api::AgentFrame{.Title = "a"});
  EXPECT_EQ(run->calls_after_end, 0);
  run.reset();

  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const LoggedRequest s = reqs[0];  // a copy: reqs is reused below
  EXPECT_EQ(s.method, "GET");
  // The endpoint path is appended to the base path and does not replace it.
  EXPECT_EQ(s.target, "/stream/" + Hex(frames) + "/api/v1/agent/stream?ack=1");
  EXPECT_EQ(s.Header("Accept"), "text/event-stream");
  EXPECT_EQ(s.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(s.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(s.Header("Accept-Encoding"), "gzip");
  // A GET has no body, so neither of the two headers that describe one may appear.
  EXPECT_EQ(s.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(s.Header("Content-Type"), std::nullopt);

  auto acker = NewClient(Origin() + "/status/204", "tok-1");
  ASSERT_FALSE(Ack(*acker, "d-17"));
  ASSERT_FALSE(Answer(*acker, Origin() + "/status/200/7b7d?event=e1&answer=ack"));
  reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const LoggedRequest& ack = reqs[0];
  EXPECT_EQ(ack.method, "POST");
  EXPECT_EQ(ack.target, "/status/204/api/v1/agent/ack");
  EXPECT_EQ(ack.body, R"({"delivery_id":"d-17"})");
  // The length of {"delivery_id":"d-17"}: 13 characters for the quoted key, 6 for the quoted id,
  // and 3 for the braces and the colon.
  EXPECT_EQ(ack.Header("Content-Length"), "22");
  EXPECT_EQ(ack.Header("Content-Type"), "application/json");
  EXPECT_EQ(ack.Header("Accept"), std::nullopt);
  EXPECT_EQ(ack.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(ack.Header("User-Agent"), kUserAgent);
  // An HTTP library may announce a POST body with Expect: 100-continue and wait for the server's
  // consent, which would delay the request.
  EXPECT_EQ(ack.Header("Expect"), std::nullopt);

  const LoggedRequest& answer = reqs[1];
  EXPECT_EQ(answer.method, "POST");
  EXPECT_EQ(answer.target, "/status/200/7b7d?event=e1&answer=ack");
  EXPECT_EQ(answer.body, "");
  // A POST without a body still states its length, so the server need not guess whether one
  // follows.
  EXPECT_EQ(answer.Header("Content-Length"), "0");
  EXPECT_EQ(answer.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(answer.Header("Accept"), "application/json");
  EXPECT_EQ(answer.Header("Authorization"), std::nullopt) << "the token goes only to the agent endpoints";

  // Each header the client adds goes out once.
  for (const LoggedRequest* r : {&s, &ack, &answer}) {
    // Header names are case-insensitive, so they are counted in lower case: "Accept" and "accept"
    // would be the same header sent twice. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    std::map<std::string, int> count;
    for (const auto& [name, value] : r->headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ++count[lower];
    }
    for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << r->method << " " << r->target << ": " << name;
  }
}

// The client's port identifies its TCP connection, so equal ports mean one connection served all
// three requests. Acks and per-event answers share it, although only the acks use the client's
// base.
TEST_F(ClientTest, KeptAliveConnectionIsReusedAcrossRequests) {
  auto client = NewClient(Origin() + "/status/200/7b7d");
  ASSERT_FALSE(Ack(*client, "d-1"));
  ASSERT_FALSE(Ack(*client, "d-2"));
  const Error answered = Answer(*client, Origin() + "/status/202");
  ASSERT_FALSE(answered) << answered.Message();
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].client_port, reqs[0].client_port);
  EXPECT_EQ(reqs[2].client_port, reqs[0].client_port);
}

TEST_F(ClientTest, StatusErrors) {
  enum Op { kStream, kAck, kAnswer };
  // The route serves as the client's base for kStream and kAck, and as the full URL for kAnswer.
  struct Case {
    Op op;
    std::string route;
    std::string want;  // empty: success
    int code = 0;      // of the status error, when the route does not start with it
  };
  const std::string html = "<html><body>Bad gateway</body></html>";
  // The message ends with the body's "error" string when there is a non-empty one, otherwise with
  // the status code and reason phrase. So {"error":""} falls back to "401 Unauthorized", and an
  // empty reason leaves "503 " with its trailing space. Success differs by operation: 201 and 204
  // are errors for a stream, while an ack accepts 200, 202 and 204. Text after the first JSON
  // value, as in the 400 row, does no harm.
  const std::vector<Case> cases = {
      {kStream, "/status/401/" + Hex(R"({"error":"unknown agent"})"), "server returned 401: unknown agent"},
      {kStream, "/status/401/" + Hex(R"({"error":"","code":"x"})"), "server returned 401: 401 Unauthorized"},
      {kStream, "/status/502/" + Hex(html), "server returned 502: 502 Bad Gateway"},
      {kStream, "/status/204", "server returned 204: 204 No Content"},
      {kStream, "/status/201/" + Hex("data: {}\n"), "server returned 201: 201 Created"},
      {kStream, "/reason/404/Not%20Here", "server returned 404: 404 Not Here"},
      {kStream, "/reason/503/", "server returned 503: 503 "},
      {kStream, "/errbig", "server returned 500: 500 Internal Server Error", 500},
      // The error body is read only as far as its first JSON value; the
      // server sends nothing after it and keeps the response open.
      {kStream, "/errhold", "server returned 500: partial", 500},
      {kAck, "/status/200/" + Hex("{}"), ""},
      {kAck, "/status/202", ""},
      {kAck, "/status/204", ""},
      {kAck, "/status/300", "server returned 300: 300 Multiple Choices"},
      {kAck, "/status/304", "server returned 304: 304 Not Modified"},
      {kAck, "/status/400/" + Hex(R"({"error":"bad delivery","code":"x"} trailing)"), "server returned 400: bad delivery"},
      {kAnswer, "/status/204", ""},
      {kAnswer, "/status/404/" + Hex("not json"), "server returned 404: 404 Not Found"},
      {kAnswer, "/status/410/" + Hex(R"({"error":"event gone"})"), "server returned 410: event gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto client = NewClient(Origin() + c.route);
    Error err;
    switch (c.op) {
      case kStream: err = StreamError(*client); break;
      case kAck: err = Ack(*client, "d-1"); break;
      case kAnswer: err = Answer(*client, Origin() + c.route); break;
    }
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Kind(), ErrorKind::kStatus);
    // The code is read from the first three digits in the route: "/reason/404/Not%20Here" gives
    // "404". The routes /errbig and /errhold contain no digit, and substr would throw for them, so
    // their rows must set code.
    EXPECT_EQ(err.Code(), c.code != 0 ? c.code : std::stoi(c.route.substr(c.route.find_first_of("0123456789"), 3)));
  }
}

TEST_F(ClientTest, URLsThatCannotBeRequestedNeverReachAServer) {
  struct Case {
    std::string base;  // for Stream and Ack
    std::string stream_error, ack_error;
  };
  // In "localhost:" plus a port, the text before the first colon is read as a scheme, which is why
  // the error names "localhost" as one. "example.com" has no colon, so its scheme is empty. The
  // two columns differ only in the prefix that names the operation.
  const std::vector<Case> cases = {
      {"example.com", "connecting to agent stream: unsupported protocol scheme \"\"",
       "sending ack: unsupported protocol scheme \"\""},
      {"localhost:" + std::to_string(Port()), "connecting to agent stream: unsupported protocol scheme \"localhost\"",
       "sending ack: unsupported protocol scheme \"localhost\""},
      {"ftp://127.0.0.1:" + std::to_string(Port()), "connecting to agent stream: unsupported protocol scheme \"ftp\"",
       "sending ack: unsupported protocol scheme \"ftp\""},
      {"http:///status/200", "connecting to agent stream: no host in request URL",
       "sending ack: no host in request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base);
    EXPECT_EQ(StreamError(*client).Message(), c.stream_error);
    EXPECT_EQ(Ack(*client, "d-1").Message(), c.ack_error);
  }
  // A space in the host makes the URL unparsable. That fails earlier, under "building request: "
  // for stream and ack alike, and only this prefix is compared because the rest is the parser's
  // own wording.
  auto bad = NewClient("http://a b.test");
  EXPECT_TRUE(StreamError(*bad).Message().starts_with("building request: "));
  EXPECT_TRUE(Ack(*bad, "d").Message().starts_with("building request: "));

  auto client = NewClient(Origin());
  // A relative URL is not resolved against the client's base, although this client has a usable
  // one; it fails for lack of a scheme.
  EXPECT_EQ(Answer(*client, "/api/v1/events/e1/ack").Message(),
            "sending acknowledgement: unsupported protocol scheme \"\"");
  EXPECT_EQ(Answer(*client, "ftp://127.0.0.1:" + std::to_string(Port()) + "/x").Message(),
            "sending acknowledgement: unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(Answer(*client, "http://[::1/x").Message().starts_with("building request: "));
  // Checked once for all the cases above. Several of them name the port of a live server, so an
  // HTTP request that did go out would be in its log.
  EXPECT_TRUE(servers_->TakeRequests().empty());
}

TEST_F(ClientTest, TokenWithControlCharacterIsRefusedBeforeSending) {
  // CR LF would end the header line and start a second header; the other two tokens hold a lone
  // control character, at the end and in the middle. The messages are compared whole, which also
  // shows that the token's value is not repeated in them.
  for (const std::string& token : std::vector<std::string>{"secret\r\nX-Injected: yes", "secret\x01", "sec\x7fret"}) {
    auto client = NewClient(Origin() + "/status/200", token);
    EXPECT_EQ(StreamError(*client).Message(),
              "connecting to agent stream: invalid header field value for \"Authorization\"");
    const Error ack = Ack(*client, "d-1");
    EXPECT_EQ(ack.Message(), "sending ack: invalid header field value for \"Authorization\"");
    // The per-event URLs carry no token, so they still work.
    EXPECT_FALSE(Answer(*client, Origin() + "/status/204"));
  }
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  // One answer for each of the three tokens. The refused streams and acks have left nothing in the
  // log.
  ASSERT_EQ(reqs.size(), 3u);
  for (const LoggedRequest& r : reqs) EXPECT_EQ(r.Header("Authorization"), std::nullopt);

  // A tab is allowed.
  auto client = NewClient(Origin() + "/status/200", "a\tb");
  ASSERT_FALSE(Ack(*client, "d-1"));
  EXPECT_EQ(servers_->TakeRequests().at(0).Header("Authorization"), "Bearer a\tb");
}

// Authorization follows a redirect only within the first host and its
// subdomains, whatever the port, and never comes back once dropped.
TEST_F(ClientTest, RedirectsCarryAuthorizationOnlyWithinTheFirstHost) {
  // The first request goes to a.test on origin 0, and hops lists where it is sent from there.
  // Every hop but the last must end in a redirect route, since the URL of the next hop is appended
  // to it.
  struct Case {
    std::string name;
    std::vector<std::string> hops;  // the URLs after the first, in order
    bool kept;
  };
  const std::string a2 = At("a.test", 1);
  const std::vector<Case> cases = {
      {"same host, other port", {a2 + "/status/200"}, true},
      {"upper-case host", {At("A.TEST", 1) + "/status/200"}, true},
      {"subdomain", {At("sub.a.test") + "/status/200"}, true},
      {"other host", {At("other.test") + "/status/200"}, false},
      {"name that only ends like the host", {At("xa.test") + "/status/200"}, false},
      {"dropped, then back", {At("other.test") + "/redirect/307/", a2 + "/status/200"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Build the chain from its end: each hop redirects to the next.
    std::string next = c.hops.back();
    // For "dropped, then back", next starts as the a.test URL and becomes other.test's
    // /redirect/307/ followed by that URL encoded. The line after encodes the result again for the
    // first redirect, so each server undoes one layer. The index is signed because a single hop
    // gives -1, which skips the loop; as a size_t it would wrap round.
    for (int i = static_cast<int>(c.hops.size()) - 2; i >= 0; --i) next = c.hops[static_cast<std::size_t>(i)] + URLEncode(next);
    auto client = NewClient(At("a.test") + "/redirect/302/" + URLEncode(next), "tok-1", NamedHosts());
    auto run = testing::Open(*loop_, *client);
    ASSERT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
    std::vector<LoggedRequest> reqs = servers_->TakeRequests();
    // One request for the first URL and one for each hop, which shows that no redirect was skipped
    // or repeated.
    ASSERT_EQ(reqs.size(), c.hops.size() + 1);
    EXPECT_EQ(reqs.front().Header("Authorization"), "Bearer tok-1");
    // The two branches need a common type, so the string is wrapped in an optional to stand beside
    // nullopt.
    EXPECT_EQ(reqs.back().Header("Authorization"), c.kept ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
    for (const LoggedRequest& r : reqs) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.Header("Accept"), "text/event-stream");
      EXPECT_EQ(r.Header("Cookie"), std::nullopt);
    }
  }
}

// After 301, 302 or 303 the POST is followed by a GET without body or body headers; after 307 or
// 308 the same POST is sent again with its body. The token goes along in both cases, as the host
// does not change.
TEST_F(ClientTest, RedirectedPostBecomesGetOrIsRepeated) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const std::string to = Origin() + "/status/204";
    auto client = NewClient(Origin() + "/redirect/" + std::to_string(code) + "/" + URLEncode(to));
    ASSERT_FALSE(Ack(*client, "d-17"));
    std::vector<LoggedRequest> reqs = servers_->TakeRequests();
    ASSERT_EQ(reqs.size(), 2u);
    const LoggedRequest& second = reqs[1];
    // The endpoint path the client added to its base belongs to the first request only and is not
    // carried over to the redirect's target.
    EXPECT_EQ(second.target, "/status/204");
    EXPECT_EQ(second.client_port, reqs[0].client_port) << "the redirect's body was not drained";
    EXPECT_EQ(second.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(second.Header("Accept"), std::nullopt);
    if (code == 307 || code == 308) {
      EXPECT_EQ(second.method, "POST");
      EXPECT_EQ(second.body, R"({"delivery_id":"d-17"})");
      EXPECT_EQ(second.Header("Content-Length"), "22");
      EXPECT_EQ(second.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(second.method, "GET");
      EXPECT_EQ(second.body, "");
      EXPECT_EQ(second.Header("Content-Length"), std::nullopt);
      EXPECT_EQ(second.Header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(ClientTest, RedirectRefererAndURLCredentials) {
  auto client = NewClient(Origin());
  // Has everything a Referer could wrongly repeat: credentials, a query and a fragment. The
  // redirect target is a bare path, so it must be resolved against this URL.
  const std::string first = "http://user:pw@127.0.0.1:" + std::to_string(Port()) + "/redirect/307/" +
                            URLEncode("/status/204") + "?q=1#frag";
  ASSERT_FALSE(Answer(*client, first));
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Credentials in the URL are sent as Basic when the request has no
  // Authorization of its own.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(reqs[0].Header("Referer"), std::nullopt);
  // The Referer keeps the path and query of the first URL but drops user:pw and #frag; the
  // expected value is built from Origin(), which has no credentials.
  EXPECT_EQ(reqs[1].Header("Referer"), Origin() + "/redirect/307/" + URLEncode("/status/204") + "?q=1");

  // The agent's own endpoints keep their Bearer token.
  auto with_user = NewClient("http://user:pw@127.0.0.1:" + std::to_string(Port()) + "/status/204");
  ASSERT_FALSE(Ack(*with_user, "d-1"));
  EXPECT_EQ(servers_->TakeRequests().at(0).Header("Authorization"), "Bearer tok-1");
}

TEST_F(ClientTest, RedirectLimitAndCookies) {
  // Nine redirects and the final reply make ten requests, which is the most that is allowed.
  auto nine = NewClient(Origin() + "/chain/9");
  auto run = testing::Open(*loop_, *nine, 1);
  ASSERT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  EXPECT_EQ(reqs.size(), 10u);
  for (const LoggedRequest& r : reqs) EXPECT_EQ(r.Header("Cookie"), std::nullopt);

  auto ten = NewClient(Origin() + "/chain/10");
  EXPECT_EQ(StreamError(*ten).Message(), "connecting to agent stream: stopped after 10 redirects");
  // The tenth reply is one more redirect and is not followed, so the count stops at ten here too,
  // this time with an error.
  EXPECT_EQ(servers_->TakeRequests().size(), 10u);

  auto answer = NewClient(Origin());
  // The scheme is checked on the redirect's target as well as on the first URL, and the error
  // carries the same prefix for the operation.
  EXPECT_EQ(Answer(*answer, Origin() + "/redirect/302/ftp%3A%2F%2F127.0.0.1%2Fx").Message(),
            "sending acknowledgement: unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(Answer(*answer, Origin() + "/redirect/302/http%3A%2F%2F%5Bbad")
                  .Message()
                  .starts_with("sending acknowledgement: failed to parse Location header "));
}

// How a stream ends: always after every frame before the end was handed on.
TEST_F(ClientTest, StreamEndings) {
  // Two whole frames stand before each ending. They are separated by a blank line here and by a
  // single LF from what follows, and both forms must work.
  const std::string ab = "data: {\"title\":\"a\"}\n\ndata: {\"title\":\"b\"}\n";
  struct Case {
    std::string name;
    std::string route;
    std::string ended;  // empty: the server ended it cleanly
  };
  // An unfinished last line is dropped, so "c" in the first row is not delivered although the
  // stream ends cleanly. A line that does not decode ends the stream, and the good line after it
  // is not delivered either. The expected text comes from DecodeFrame itself, so a change in the
  // decoder's wording does not break the test. In the last row the reply stops 100 bytes short of
  // its announced length, in the middle of a line.
  const std::vector<Case> cases = {
      {"last line without LF", "/stream/" + Hex(ab + "data: {\"title\":\"c\"}"), ""},
      {"data line that does not decode", "/stream/" + Hex(ab + "data: x\ndata: {\"title\":\"c\"}\n"),
       "decoding SSE frame: " + api::DecodeFrame("x").error().Message()},
      {"failed read", "/short/" + Hex(ab + "data: {\"ti"), "transfer closed with 100 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(Origin() + c.route);
    auto run = testing::Open(*loop_, *client);
    ASSERT_TRUE(testing::RunToEnd(*loop_, *run));
    ASSERT_EQ(run->frames.size(), 2u);
    EXPECT_EQ(run->frames[0].Title, "a");
    EXPECT_EQ(run->frames[1].Title, "b");
    // A clean end is an Error with an empty message, so one comparison covers all the rows.
    EXPECT_EQ(run->ended->Message(), c.ended);
    EXPECT_EQ(run->calls_after_end, 0);
  }
}

// The reply never finishes, so a decoder that waited for the end of the gzip data would deliver no
// frame and the test would fail.
TEST_F(ClientTest, GzipStreamIsDecodedAsItArrives) {
  auto client = NewClient(Origin() + "/gzip");
  // The server keeps the stream open after the first frame.
  auto run = testing::Open(*loop_, *client, 1);
  ASSERT_EQ(run->frames.size(), 1u) << run->ended.value_or(Error()).Message();
  EXPECT_EQ(run->frames[0], api::AgentFrame{.Title = "one"});
  EXPECT_FALSE(run->ended);
  EXPECT_EQ(servers_->TakeRequests().at(0).Header("Accept-Encoding"), "gzip");
}

// A server that writes far more than the client takes ahead, to a handler
// that pauses the stream at every frame and resumes it on the loop's next
// round: the transfer is held back while frames wait, and nothing is lost
// or reordered.
TEST_F(ClientTest, StreamFasterThanTheHandlerArrivesWhole) {
  constexpr int kLines = 200000;  // about 5 MiB
  auto client = NewClient(Origin() + "/flood/" + std::to_string(kLines));
  int next = 0;
  // A single flag stands in for 200000 separate expectations, and once false it stays false. A
  // lost frame shows both here and in the final count.
  bool in_order = true;
  std::optional<Error> ended;
  std::unique_ptr<Stream> stream;
  // The lambda reads stream when it runs, after OpenStream has returned and filled it in. The
  // declaration order matters: resume comes after stream, so it is destroyed first and cannot fire
  // on a stream that is gone.
  loop::Deferred resume(*loop_, [&] { stream->Resume(); });
  stream = client->OpenStream({
      .opened = [] {},
      .frame = [&](api::AgentFrame& f) {
        if (f.DeliveryID != "d-" + std::to_string(next)) in_order = false;
        ++next;
        // Pausing from inside the callback relies on stream being set already, so no frame may be
        // delivered while OpenStream is still running. Resume is scheduled and not called here,
        // otherwise the pause would end before it had any effect.
        stream->Pause();
        ASSERT_FALSE(resume.Schedule());
      },
      .ended = [&](const Error& err) { ended = err; },
  });
  ASSERT_TRUE(loop_->RunUntil([&] { return ended.has_value(); }, 120s));
  EXPECT_FALSE(*ended) << ended->Message();
  EXPECT_EQ(next, kLines);
  EXPECT_TRUE(in_order);
}

TEST_F(ClientTest, ProxyIsChosenFromTheEnvironmentPerRequest) {
  const std::string p0 = "127.0.0.1:" + std::to_string(servers_->Port("proxy", 0));
  const std::string p1 = "http://127.0.0.1:" + std::to_string(servers_->Port("proxy", 1));
  enum Via { kDirect, kProxy0, kProxy1 };
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    Via via;
  };
  const std::string a = At("a.test") + "/status/204";
  // Each row sets its variables, sends one answer to url and states who must receive it. "a.test"
  // in NO_PROXY covers the host and its subdomains, while ".a.test" covers the subdomains only, so
  // a.test itself still goes through the proxy. The last two rows show that loopback hosts go
  // direct without any NO_PROXY.
  const std::vector<Case> cases = {
      {"upper case first", {{"HTTP_PROXY", p0}, {"http_proxy", p1}}, a, kProxy0},
      {"lower case alone", {{"http_proxy", p1}}, a, kProxy1},
      {"empty counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", p1}}, a, kProxy1},
      {"https variable is not for http", {{"HTTPS_PROXY", p0}}, a, kDirect},
      {"ALL_PROXY is not used", {{"ALL_PROXY", p0}, {"all_proxy", p0}}, a, kDirect},
      {"NO_PROXY names the host", {{"HTTP_PROXY", p0}, {"NO_PROXY", "other.test, a.test"}}, a, kDirect},
      {"NO_PROXY covers subdomains", {{"HTTP_PROXY", p0}, {"NO_PROXY", "a.test"}}, At("sub.a.test") + "/status/204", kDirect},
      {"NO_PROXY with a leading dot", {{"HTTP_PROXY", p0}, {"NO_PROXY", ".a.test"}}, a, kProxy0},
      {"NO_PROXY is no suffix match", {{"HTTP_PROXY", p0}, {"NO_PROXY", "a.test"}}, At("xa.test") + "/status/204", kProxy0},
      {"NO_PROXY before no_proxy", {{"HTTP_PROXY", p0}, {"NO_PROXY", "other.test"}, {"no_proxy", "a.test"}}, a, kProxy0},
      {"no_proxy alone", {{"HTTP_PROXY", p0}, {"no_proxy", "a.test"}}, a, kDirect},
      {"NO_PROXY star", {{"HTTP_PROXY", p0}, {"NO_PROXY", "*"}}, a, kDirect},
      {"NO_PROXY with the port", {{"HTTP_PROXY", p0}, {"NO_PROXY", "a.test:" + std::to_string(Port())}}, a, kDirect},
      {"NO_PROXY with another port", {{"HTTP_PROXY", p0}, {"NO_PROXY", "a.test:1"}}, a, kProxy0},
      {"loopback address", {{"HTTP_PROXY", p0}}, Origin() + "/status/204", kDirect},
      {"localhost", {{"HTTP_PROXY", p0}}, At("localhost") + "/status/204", kDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the variables of the previous row, which would otherwise still count in this one.
    testing::ResetEnvironment();
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    auto client = NewClient(Origin(), "tok-1", NamedHosts());
    testing::ResetEnvironment();  // read when the client was built
    const Error err = Answer(*client, c.url);
    EXPECT_FALSE(err) << err.Message();
    std::vector<LoggedRequest> reqs = servers_->TakeRequests();
    // Origins and proxies write to the same log, so a single entry means that the proxy answered
    // the request itself and did not pass it on.
    ASSERT_EQ(reqs.size(), 1u);
    const int want_port = c.via == kDirect ? Port() : servers_->Port("proxy", c.via == kProxy0 ? 0 : 1);
    EXPECT_EQ(reqs[0].server_port, want_port);
    if (c.via != kDirect) {
      EXPECT_EQ(reqs[0].target, c.url);  // absolute form through a proxy
    }
  }

  // https goes through HTTPS_PROXY with a CONNECT (which this proxy refuses).
  setenv("HTTPS_PROXY", p0.c_str(), 1);
  // Points at the other proxy, so the port checked below proves that the https URL took its proxy
  // from HTTPS_PROXY.
  setenv("HTTP_PROXY", p1.c_str(), 1);
  auto client = NewClient("https://a.test:" + std::to_string(Port()), "tok-1", NamedHosts());
  testing::ResetEnvironment();
  EXPECT_TRUE(StreamError(*client).Message().starts_with("connecting to agent stream: "));
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].server_port, servers_->Port("proxy", 0));
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // CONNECT names only the host and port; the path and headers of the real request would travel
  // inside the tunnel.
  EXPECT_EQ(reqs[0].target, "a.test:" + std::to_string(Port()));
  EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt) << "the token never goes to the proxy";

  // A proxy variable that cannot be used fails the request without naming
  // its value, which may hold credentials.
  setenv("HTTP_PROXY", "http://user:secret@[bad", 1);
  auto broken = NewClient(At("a.test"), "tok-1", NamedHosts());
  testing::ResetEnvironment();
  const Error err = Ack(*broken, "d-1");
  EXPECT_EQ(err.Message(), "sending ack: invalid proxy address in HTTP_PROXY");
}

// The NO_PROXY forms that need no server to tell apart: addresses, ranges,
// ports, and the scheme of the proxy.
TEST(ProxySettingsTest, Choice) {
  struct Case {
    std::string no_proxy, url;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.1.2.3/", false},
      {"10.0.0.0/8", "http://10.example/", false},
      {"192.168.1.5", "http://192.168.1.5:8080/", true},
      {"192.168.1.5:8080", "http://192.168.1.5:8080/", true},
      {"192.168.1.5:8080", "http://192.168.1.5/", false},
      {"example.com:80", "http://example.com/", true},
      {"example.com:80", "https://example.com/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"[fd12::1]", "http://[fd12::1]:81/", true},
      {"*.example.com", "http://example.com/", false},
      {"*.example.com", "http://a.example.com/", true},
      {" Example.COM ,other", "http://www.example.com/", true},
      {"", "http://[::1]:9/", true},
      {"", "http://127.8.9.10/", true},
      {"", "http://LocalHost/", true},
      {"", "http://localhost.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.url);
    // The arguments are the proxy for http, the proxy for https and the NO_PROXY list. Nothing is
    // read from the environment, so these cases need no setenv.
    const ProxySettings settings = ProxySettings::From("proxy.test:3128", "https://proxy.test", c.no_proxy);
    Result<link::URL> u = link::ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    Result<std::string> proxy = settings.For(*u);
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    const std::string want = c.direct ? "" : (u->scheme == "https" ? "https://proxy.test" : "http://proxy.test:3128");
    EXPECT_EQ(*proxy, want);
  }
  // From accepts the unusable address without complaint; the error appears only when a URL asks
  // for that proxy.
  const ProxySettings ftp = ProxySettings::From("ftp://proxy.test", "", "");
  Result<link::URL> u = link::ParseURL("http://example.com/");
  EXPECT_EQ(ftp.For(*u).error().Message(), "invalid proxy address in HTTP_PROXY: unsupported proxy scheme \"ftp\"");
}

TEST_F(ClientTest, StreamConnectionHasTCPKeepAlive) {
  if (access("/usr/bin/ss", X_OK) != 0) GTEST_SKIP() << "needs ss from iproute2";
  // The route keeps the response open, so the connection is still established when ss looks at it.
  auto client = NewClient(Origin() + "/hold");
  auto run = testing::Open(*loop_, *client);
  ASSERT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
  // Option -o prints the socket timers, and -H leaves out the heading. Both ends of the connection
  // are on this machine; filtering on the destination port selects the client's end, whose timer
  // is the one in question.
  testutil::RunResult ss = testutil::Run(
      "/usr/bin/ss", {"-tnoH", "state", "established", "dport", "=", ":" + std::to_string(Port())});
  ASSERT_EQ(ss.exit_status, 0) << ss.err;
  EXPECT_NE(ss.out.find("timer:(keepalive,"), std::string::npos) << ss.out;
}

// The local end of the stream's connection, for noticing a change of
// network: with the server on 127.0.0.2 the kernel picks 127.0.0.1 as the
// local address, so the remote address would not pass.
TEST(StreamTest, LocalAddressIsTheLocalEndOfTheStreamConnection) {
  testing::ResetEnvironment();
  PyServers::Config config;
  config.bind = "127.0.0.2";
  PyServers servers(config);
  auto loop = testing::NewLoop();
  Client client(*loop, "http://127.0.0.2:" + std::to_string(servers.Port("origin")) + "/hold", "tok-1");
  auto run = testing::Open(*loop, client);
  ASSERT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
  EXPECT_EQ(run->stream->LocalAddress(), "127.0.0.1");
}

// ---- HTTPS ----

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEnvironment();
    // The CA comes first because the servers are configured with its certificate and key files.
    ca_ = std::make_unique<testing::TestCA>(dir_.path());
    PyServers::Config config;
    config.origins = 1;
    config.tls_origins = 1;
    config.cert = ca_->cert_file;
    config.key = ca_->key_file;
    servers_ = std::make_unique<PyServers>(config);
    loop_ = testing::NewLoop();
  }
  // These tests set SSL_CERT_FILE for the whole process, and a failed ASSERT leaves a test early,
  // so the reset is done here and not at the end of each test.
  void TearDown() override { testing::ResetEnvironment(); }

  Error Ack(Client& client) {
    return Await(*loop_, [&](auto done) { return client.Ack("d-1", std::move(done)); });
  }
  Error Answer(Client& client, const std::string& url) {
    return Await(*loop_, [&](auto done) { return client.AnswerByURL(url, std::move(done)); });
  }

  std::unique_ptr<loop::Loop> loop_;
  // Declared before ca_ and servers_, so it is destroyed after them and the certificate files
  // exist for as long as the servers do.
  testutil::TempDir dir_;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<PyServers> servers_;
};

TEST_F(TlsTest, Http2WithReasonPhrasesFromTheTable) {
  // This server serves plain files, so the directory tree has to mirror the URLs: the base /h2
  // plus the client's endpoint paths. Nothing is created under /missing, which gives the 404
  // replies further down.
  const std::string docroot = dir_.Sub("www");
  testutil::MakeDirs(docroot + "/h2/api/v1/agent");
  const std::string frames = "data: {\"title\":\"over h2\"}\n";
  testutil::WriteFile(docroot + "/h2/api/v1/agent/stream", frames);
  testutil::WriteFile(docroot + "/h2/api/v1/agent/ack", "{}");
  testing::Http2Server h2(docroot, *ca_);
  const std::string origin = "https://localhost:" + std::to_string(h2.port());

  // nghttpd speaks nothing but HTTP/2, so any answer means h2 was agreed.
  setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  Client client(*loop_, origin + "/h2", "tok-1");
  Client missing(*loop_, origin + "/missing", "tok-1");
  auto run = testing::Open(*loop_, client);
  ASSERT_TRUE(testing::RunToEnd(*loop_, *run));
  EXPECT_TRUE(run->opened);
  EXPECT_FALSE(*run->ended) << run->ended->Message();
  ASSERT_EQ(run->frames.size(), 1u);
  EXPECT_EQ(run->frames[0], api::AgentFrame{.Title = "over h2"});
  run.reset();
  EXPECT_FALSE(Ack(client));
  // HTTP/2 has no reason phrase on the wire.
  EXPECT_EQ(testing::Open(*loop_, missing)->ended.value_or(Error()).Message(), "server returned 404: 404 Not Found");
  EXPECT_EQ(Ack(missing).Message(), "server returned 404: 404 Not Found");

  // Without the test CA the certificate does not chain to a trusted root.
  unsetenv("SSL_CERT_FILE");
  // Uses a client of its own, built after the variable is gone, because the earlier ones were
  // built while the CA was in place.
  Client untrusting(*loop_, origin + "/h2", "tok-1");
  const std::string msg = testing::Open(*loop_, untrusting)->ended.value_or(Error()).Message();
  EXPECT_TRUE(msg.starts_with("connecting to agent stream: ")) << msg;
  // Only the word "certificate" is looked for, as the full text comes from the TLS library.
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
}

// Leaving https for http, even on the same host, the token is not sent in
// clear; once dropped it does not come back on a later https hop.
TEST_F(TlsTest, AuthorizationNeverFollowsFromHttpsToHttp) {
  setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  Options named;
  // The name a.test is mapped on both ports, so the host stays the same in all the rows and only
  // the scheme can decide whether the token is kept.
  for (const char* role : {"origin", "tls"}) {
    named.resolve.push_back("a.test:" + std::to_string(servers_->Port(role)) + ":127.0.0.1");
  }
  const std::string http = "http://a.test:" + std::to_string(servers_->Port("origin"));
  const std::string https = "https://a.test:" + std::to_string(servers_->Port("tls"));
  // Builds a URL on server that redirects to next. Calls can be nested: in the three-step row the
  // last URL is encoded twice and each redirect removes one layer.
  auto via = [](const std::string& server, int code, const std::string& next) {
    return server + "/redirect/" + std::to_string(code) + "/" + URLEncode(next);
  };
  struct Case {
    std::string name;
    bool ack;          // Ack, else Stream
    std::string base;  // the first request's URL, redirecting
    int last_port;
    bool kept;  // Authorization on the last request
  };
  const std::vector<Case> cases = {
      {"https to https", false, via(https, 302, https + "/status/200"), servers_->Port("tls"), true},
      {"https to http", false, via(https, 302, http + "/status/200"), servers_->Port("origin"), false},
      {"https to http to https", false, via(https, 302, via(http, 302, https + "/status/200")),
       servers_->Port("tls"), false},
      {"ack repeated by 307 from https to http", true, via(https, 307, http + "/status/204"),
       servers_->Port("origin"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*loop_, c.base, "tok-1", named);
    if (c.ack) {
      const Error err = Ack(client);
      ASSERT_FALSE(err) << err.Message();
    } else {
      auto run = testing::Open(*loop_, client);
      ASSERT_TRUE(run->opened) << run->ended.value_or(Error()).Message();
    }
    std::vector<LoggedRequest> reqs = servers_->TakeRequests();
    // The rows have one or two redirects, so the log holds two or three requests; only the first
    // and the last are examined.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.front().Header("Authorization"), "Bearer tok-1");
    // Makes sure that the chain ended on the intended server, so that the next check is not made
    // on the wrong hop.
    EXPECT_EQ(reqs.back().server_port, c.last_port);
    EXPECT_EQ(reqs.back().Header("Authorization"), c.kept ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
    if (c.ack) {
      EXPECT_EQ(reqs.back().method, "POST");
      // The 307 repeats the ack with its body over plain http; only the token is held back.
      EXPECT_EQ(reqs.back().body, R"({"delivery_id":"d-1"})");
    }
  }
}

TEST_F(TlsTest, RefererIsLeftOutFromHttpsToHttp) {
  setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  const std::string http = "http://127.0.0.1:" + std::to_string(servers_->Port("origin"));
  const std::string https = "https://localhost:" + std::to_string(servers_->Port("tls"));
  Client client(*loop_, http, "tok-1");

  const std::string down = https + "/redirect/302/" + URLEncode(http + "/status/204");
  ASSERT_FALSE(Answer(client, down));
  std::vector<LoggedRequest> reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].server_port, servers_->Port("origin"));
  EXPECT_EQ(reqs[1].Header("Referer"), std::nullopt);

  // The opposite direction: going from http up to https, the Referer is sent, and it is the whole
  // first URL including the encoded target in its path.
  const std::string up = http + "/redirect/302/" + URLEncode(https + "/status/204");
  ASSERT_FALSE(Answer(client, up));
  reqs = servers_->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].server_port, servers_->Port("tls"));
  EXPECT_EQ(reqs[1].Header("Referer"), up);
}

}  // namespace
}  // namespace vardel::apiclient
