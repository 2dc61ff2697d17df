/*
 * Runs the peers that the client tests talk to, as child processes and sockets on loopback, and
 * drives an event loop until a test has its result. PyServers starts a Python script through
 * Process, learns its ports from the child's stdout, and from then on sees the traffic by reading
 * a log file that the script appends to. Certificates from TestCA have to exist before a TLS
 * server that takes their paths is started. Await, Open and RunToEnd turn callbacks into values by
 * running the loop under a time limit, and a timeout in the first two is recorded as a test
 * failure.
 */
#include "tests/apiclient/test_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace vardel::apiclient::testing {
namespace {

// Changes ASCII letters alone, so the result doesn't depend on the locale and other bytes pass
// through.
std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Takes two digits at a time: "6869" becomes 0x68, 0x69, which is "hi". An odd last digit is
// dropped.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The caller owns the descriptor. With `nonblocking` it comes back even though the connection is
// usually still in progress; without it, a failed connect gives -1.
int connectTo(int port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !nonblocking) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Names compare without regard to case and the first match wins. A header sent with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> LoggedRequest::Header(const std::string& name) const {
  const std::string want = lowerCase(name);
  for (const auto& [n, v] : headers) {
    if (lowerCase(n) == want) return v;
  }
  return std::nullopt;
}

Process::~Process() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  // The guard matters: kill() with 0 or -1 would signal a whole group of processes. The wait after
  // SIGKILL reaps the child, so no zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// argv[0] must be a full path, since posix_spawn does not search PATH. Every pipe end is
// close-on-exec; the copies made as descriptors 0 and 1 are not, so these are the ends that the
// child keeps.
void Process::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the child's write end, or ReadLine would never see end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // The descriptors are stored before this check so that the destructor closes them on failure
  // too; -1 keeps it from killing an unrelated process.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

// Reads a byte at a time so that nothing after the newline is taken from the pipe and lost. At end
// of file it returns what it has, so an empty result means either a blank line or a child that has
// closed its output.
std::string Process::ReadLine() {
  std::string line;
  char c;
  while (read(stdout_fd_, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

PyServers::PyServers(const Config& config) : log_path_(dir_.Sub("requests.log")) {
  testutil::WriteFile(log_path_, "");
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VARDEL_SOURCE_DIR) + "/tests/apiclient/servers.py",
                                   "--log", log_path_,
                                   "--origins", std::to_string(config.origins),
                                   "--proxies", std::to_string(config.proxies),
                                   "--silent", std::to_string(config.silent),
                                   "--tls-origins", std::to_string(config.tls_origins),
                                   "--bind", config.bind};
  if (config.tls_origins > 0) {
    argv.insert(argv.end(), {"--cert", config.cert, "--key", config.key});
  }
  process_.Start(argv);
  // Each line before READY is a name, a blank and a port: "x 4711" appends 4711 to ports_["x"], so
  // ports keep the order in which they were printed. An empty line is taken as the child having
  // ended.
  for (;;) {
    const std::string line = process_.ReadLine();
    if (line == "READY") break;
    if (line.empty()) throw std::runtime_error("servers.py did not start");
    const std::size_t blank = line.find(' ');
    ports_[line.substr(0, blank)].push_back(std::stoi(line.substr(blank + 1)));
  }
}

// Returns the requests completed since the last call. taken_ moves just past the last END, so a
// request still being written is left alone and parsed again from its REQ line next time.
std::vector<LoggedRequest> PyServers::TakeRequests() {
  const std::string all = testutil::ReadFile(log_path_);
  std::istringstream in(all.substr(taken_));
  std::vector<LoggedRequest> out;
  std::string line;
  std::size_t consumed = taken_;
  std::size_t complete = taken_;  // just past the last END
  LoggedRequest cur;
  bool open = false;
  while (std::getline(in, line)) {
    // getline sets eof when the text ends without a newline, which means that the writer is in the
    // middle of this line.
    if (in.eof()) break;  // an incomplete last line
    consumed += line.size() + 1;
    if (line.rfind("REQ ", 0) == 0) {
      cur = LoggedRequest();
      std::istringstream f(line.substr(4));
      f >> cur.server_port >> cur.client_port >> cur.method >> cur.target;
      open = true;
    } else if (open && line.rfind("H ", 0) == 0) {
      // The first ": " splits the line, so "H Accept: a: b" gives the name "Accept" and the value
      // "a: b".
      const std::size_t colon = line.find(": ", 2);
      cur.headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
    } else if (open && line.rfind("B ", 0) == 0) {
      cur.body = fromHex(line.substr(2));
    } else if (open && line == "END") {
      out.push_back(cur);
      open = false;
      complete = consumed;
    }
  }
  taken_ = complete;
  return out;
}

// Tries 1000 times, 10 ms apart, so it gives up after about ten seconds. It sleeps without running
// an event loop; a condition that needs the loop to make progress belongs in RunUntilSeen.
bool PyServers::WaitForLine(const std::string& line) {
  for (int i = 0; i < 1000; ++i) {
    if (HasLine(line)) return true;
    usleep(10000);
  }
  return false;
}

// Searches the whole log, including requests already taken. The added leading newline lets the
// first line match like the others, and the newlines on both sides rule out partial and unfinished
// lines.
bool PyServers::HasLine(const std::string& line) const {
  const std::string all = "\n" + testutil::ReadFile(log_path_);
  return all.find("\n" + line + "\n") != std::string::npos;
}

int PyServers::CountLines(const std::string& line) const {
  const std::string all = "\n" + testutil::ReadFile(log_path_);
  int n = 0;
  // Advancing by one lets the newline that closes one match open the next: "\nA\nA\n" counts 2 for
  // "A".
  for (std::size_t at = all.find("\n" + line + "\n"); at != std::string::npos; at = all.find("\n" + line + "\n", at + 1)) ++n;
  return n;
}

// The order of the three runs is fixed: a self-signed CA, then the server's key and signing
// request, then the certificate that the CA signs from that request. Both certificates last two
// days, so they are made afresh rather than stored.
TestCA::TestCA(const std::string& dir)
    : ca_file(dir + "/ca.pem"), cert_file(dir + "/server.pem"), key_file(dir + "/server.key") {
  const std::string openssl = "/usr/bin/openssl";
  auto run = [&](const std::vector<std::string>& args) {
    testutil::RunResult r = testutil::Run(openssl, args);
    if (r.exit_status != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  // Host name checks go by these alternative names; a test that connects under another name gets a
  // mismatch.
  testutil::WriteFile(dir + "/ext.cnf",
                      "basicConstraints=CA:FALSE\n"
                      "subjectAltName=DNS:localhost,DNS:a.test,DNS:other.test,IP:127.0.0.1\n");
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/ca.key", "-out", ca_file, "-days", "2", "-subj", "/CN=vardel test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_file, "-out",
       dir + "/server.csr", "-subj", "/CN=localhost"});
  run({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca_file, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", cert_file, "-days", "2", "-extfile", dir + "/ext.cnf"});
}

// FreePort gives up the port before nghttpd binds it, so another process can take it in between.
// Hence up to five attempts, each with a new port and about five seconds (250 times 20 ms) to
// accept a connection. Replacing process_ kills the child of the failed attempt.
Http2Server::Http2Server(const std::string& docroot, const TestCA& ca) {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = FreePort();
    process_ = std::make_unique<Process>();
    process_->Start({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", docroot, std::to_string(port), ca.key_file,
                    ca.cert_file});
    for (int i = 0; i < 250; ++i) {
      const int fd = connectTo(port, false);
      if (fd >= 0) {
        close(fd);
        port_ = port;
        break;
      }
      usleep(20000);
    }
  }
  if (port_ == 0) throw std::runtime_error("nghttpd did not start");
}

// Nothing ever accepts here, so once the fillers have used up the smallest possible queue, a
// further connect on Linux stays pending instead of succeeding or being refused.
FullBacklogListener::FullBacklogListener() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 0);
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Nonblocking, because a filler that no longer fits in the queue would otherwise hang this
  // constructor.
  for (int i = 0; i < 3; ++i) fillers_.push_back(connectTo(port_, true));
  usleep(50000);  // let the handshakes of the fillers complete
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) close(fd);
  close(listener_);
}

std::unique_ptr<loop::Loop> NewLoop() {
  Result<std::unique_ptr<loop::Loop>> loop = loop::Loop::New();
  if (!loop.ok()) throw std::runtime_error(loop.error().Message());
  return std::move(*loop);
}

// For conditions that change outside the loop, such as a line in a server's log. The inner
// predicate is never true, so each turn serves the loop for 10 ms before `seen` is asked again.
bool RunUntilSeen(loop::Loop& loop, const std::function<bool()>& seen, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.RunUntil([] { return false; }, std::chrono::milliseconds(10));
  }
  return true;
}

// The callback writes to locals by reference. `request` is declared after them, so it is destroyed
// first.
Error Await(loop::Loop& loop, const Starter& start, Duration limit) {
  std::optional<Error> got;
  int calls = 0;
  std::unique_ptr<Request> request = start([&](const Error& err) {
    ++calls;
    got = err;
  });
  if (!loop.RunUntil([&] { return got.has_value(); }, limit)) {
    ADD_FAILURE() << "the request's callback did not run";
    return Error::New("no callback");
  }
  EXPECT_EQ(calls, 1);
  return *got;
}

std::unique_ptr<StreamRun> Open(loop::Loop& loop, Client& client, std::size_t frames, Duration limit) {
  // The callbacks hold the raw pointer, which stays valid when the unique_ptr is returned because
  // the StreamRun itself does not move. The caller must keep it as long as the stream can call
  // back.
  auto run = std::make_unique<StreamRun>();
  StreamRun* r = run.get();
  run->stream = client.OpenStream({
      .opened = [r] {
        if (r->ended || r->opened) ++r->calls_after_end;
        r->opened = true;
      },
      .frame = [r](api::AgentFrame& f) {
        // calls_after_end also counts calls in the wrong order: a frame before `opened`, or a
        // second `opened`.
        if (r->ended || !r->opened) ++r->calls_after_end;
        r->frames.push_back(f);
      },
      .ended = [r](const Error& err) {
        if (r->ended) ++r->calls_after_end;
        r->ended = err;
      },
  });
  // An end also stops the wait, so the caller has to check `ended`. With `frames` 0 it waits just
  // for the opening.
  if (!loop.RunUntil([&] { return r->ended || (r->opened && r->frames.size() >= frames); }, limit)) {
    ADD_FAILURE() << "the stream neither opened with " << frames << " frames nor ended";
  }
  return run;
}

bool RunToEnd(loop::Loop& loop, StreamRun& run, Duration limit) {
  return loop.RunUntil([&] { return run.ended.has_value(); }, limit);
}

int OpenTCPSockets() {
  // The inodes of every TCP socket, then those of this process's
  // descriptors among them.
  std::string inodes = " ";
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(testutil::ReadFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The empty body is meant: the loop leaves the tenth column, the socket's inode, in `field`.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      inodes += field + " ";
    }
  }
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    char target[64];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator, so the length bounds the view; a failure gives an empty link,
    // which is skipped below.
    const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    const std::string_view link(target, len > 0 ? static_cast<std::size_t>(len) : 0);
    // "socket:[12345]"
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    // Drops the 8 characters before the number and the bracket after it: 14 characters leave 5,
    // "12345".
    const std::string inode(link.substr(8, link.size() - 9));
    // The blanks on both sides keep inode 123 from matching inside 91234.
    if (inodes.find(" " + inode + " ") != std::string::npos) ++n;
  }
  closedir(dir);
  return n;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xE4 gives the indexes 14 and 4 and not a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Works byte by byte: a space becomes "%20", a slash "%2F", and a UTF-8 character one escape for
// each of its bytes.
std::string URLEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the test
// process. Children started afterwards inherit the ignored signal and the cleared variables.
void ResetEnvironment() {
  signal(SIGPIPE, SIG_IGN);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

// Binding to port 0 makes the kernel choose. The port is released before returning, so it is free
// at that moment but not reserved; callers must cope with losing it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vardel::apiclient::testing
