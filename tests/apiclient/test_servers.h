// Loopback peers for the server client's tests: the python servers of
// servers.py, an HTTP/2 server (nghttpd) with a test CA, and a listener whose
// connect queue is full.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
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

// Cancels a context after `limit` unless destroyed first, so that a call
// that should return but hangs makes the test fail instead of blocking it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(10));
  ~Watchdog();
  const Context& ctx() const { return ctx_; }
  Canceller canceller() const { return cancel_; }
  bool fired() const;

 private:
  Context ctx_;
  Canceller cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string Hex(const std::string& bytes);
std::string URLEncode(const std::string& text);
// Clears the proxy variables and SSL_CERT_FILE/DIR and ignores SIGPIPE.
void ResetEnvironment();
// An ephemeral port that was free a moment ago.
int FreePort();

}  // namespace vardel::apiclient::testing
