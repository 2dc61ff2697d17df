// Loopback peers for the server client's tests: the python servers of
// servers.py, an HTTP/2 server (nghttpd) with a test CA, and a listener whose
// connect queue is full; and running the client's requests on a loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/apiclient/client.h"
#include "internal/loop/loop.h"
#include "tests/testutil/testutil.h"

namespace vardel::apiclient::testing {

// One request as a server logged it.
struct LoggedRequest {
  int server_port = 0;
  int client_port = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), if any.
  std::optional<std::string> Header(const std::string& name) const;
};

// A child process started by the test, killed and reaped on destruction.
class Process {
 public:
  Process() = default;
  Process(Process&&) = delete;
  ~Process();
  // Starts argv[0] with the rest as arguments; its standard input is a pipe
  // kept open until destruction, its standard output a pipe readable with
  // ReadLine.
  void Start(const std::vector<std::string>& argv);
  std::string ReadLine();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

// The servers of servers.py, started with the given role counts.
class PyServers {
 public:
  struct Config {
    int origins = 1;
    int proxies = 0;
    int silent = 0;
    int tls_origins = 0;
    std::string cert, key;
    std::string bind = "127.0.0.1";  // a loopback address
  };
  explicit PyServers(const Config& config);

  int Port(const std::string& role, int index = 0) const { return ports_.at(role).at(static_cast<std::size_t>(index)); }
  // Requests logged since the last call.
  std::vector<LoggedRequest> TakeRequests();
  // Waits (up to 10 s) until the log holds a line equal to `line`.
  bool WaitForLine(const std::string& line);
  // Whether the log holds a line equal to `line` now.
  bool HasLine(const std::string& line) const;
  // How many lines equal to `line` the log holds now.
  int CountLines(const std::string& line) const;

 private:
  testutil::TempDir dir_;
  std::string log_path_;
  std::size_t taken_ = 0;  // log bytes already taken
  std::map<std::string, std::vector<int>> ports_;
  Process process_;
};

// A test CA and a server certificate from it for localhost, a.test and
// 127.0.0.1, made with openssl.
struct TestCA {
  explicit TestCA(const std::string& dir);
  std::string ca_file, cert_file, key_file;
};

// nghttpd (HTTP/2 over TLS only) serving docroot on 127.0.0.1.
class Http2Server {
 public:
  Http2Server(const std::string& docroot, const TestCA& ca);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A listening socket whose accept queue is full, so that a further connect
// to it hangs.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A loop for one test.
std::unique_ptr<loop::Loop> NewLoop();

// Runs the loop until `seen` holds, checking it every 10 ms: for what
// happens outside the loop (a server's log), which wakes nothing in it.
// False when it did not hold within `limit`.
bool RunUntilSeen(loop::Loop& loop, const std::function<bool()>& seen, Duration limit = std::chrono::seconds(10));

// Starts a request with the callback it is given.
using Starter = std::function<std::unique_ptr<Request>(std::function<void(const Error&)>)>;
// Runs the loop until the callback of the request that `start` made has run,
// and returns what it was given. A callback that has not run within `limit`
// fails the test.
Error Await(loop::Loop& loop, const Starter& start, Duration limit = std::chrono::seconds(20));

// An open stream and what its handlers were given so far.
struct StreamRun {
  std::unique_ptr<Stream> stream;
  bool opened = false;
  std::vector<api::AgentFrame> frames;
  std::optional<Error> ended;
  int calls_after_end = 0;  // handler calls after ended (must stay 0)
};
// Opens the stream and runs the loop until it has opened and handed on
// `frames` frames, or it ended; a stream that did neither within `limit`
// fails the test.
std::unique_ptr<StreamRun> Open(loop::Loop& loop, Client& client, std::size_t frames = 0,
                                Duration limit = std::chrono::seconds(20));
// Runs the loop until the stream ended; false when it did not within limit.
bool RunToEnd(loop::Loop& loop, StreamRun& run, Duration limit = std::chrono::seconds(20));

// The TCP sockets this process has open.
int OpenTCPSockets();

std::string Hex(const std::string& bytes);
std::string URLEncode(const std::string& text);
// Clears the proxy variables and SSL_CERT_FILE/DIR and ignores SIGPIPE.
void ResetEnvironment();
// An ephemeral port that was free a moment ago.
int FreePort();

}  // namespace vardel::apiclient::testing
