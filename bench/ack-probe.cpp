// ack-probe: what one acknowledgement costs the server client in system
// calls, on a kept-alive connection.
//
//   ack-probe URL TOKEN N [PAUSE_MS]
//
// On the agent's loop it sends one acknowledgement to warm up (connection,
// name, TLS), then N more one after another, each started from the
// callback of the one before (or, with PAUSE_MS, after a round trip to a
// child process that answers PAUSE_MS later: the loop idles between them as
// the agent's does while it waits for the notification service; that round
// trip costs a write, a read and an epoll_wait), and writes "acks begin"
// and "acks end" to standard error around those N. Counted with
//
//   strace -f -o trace ./ack-probe http://127.0.0.1:PORT TOKEN 1000
//
// the system calls between the two writes, divided by N, are the figure.
// Exits 1 when an acknowledgement fails.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "internal/apiclient/client.h"
#include "internal/loop/loop.h"

int main(int argc, char** argv) {
  using namespace vardel;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: ack-probe URL TOKEN N [PAUSE_MS]\n");
    return 2;
  }
  const int n = std::atoi(argv[3]);
  const int pause_ms = argc == 5 ? std::atoi(argv[4]) : 0;
  Result<std::unique_ptr<loop::Loop>> made = loop::Loop::New();
  if (!made.ok()) return 1;
  loop::Loop& loop = **made;
  apiclient::Client client(loop, argv[1], argv[2]);

  std::unique_ptr<apiclient::Request> ack;
  int sent = 0;
  bool failed = false;
  // The child that answers each byte PAUSE_MS later.
  int pair[2] = {-1, -1};
  pid_t child = -1;
  if (pause_ms > 0) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    child = fork();
    if (child == 0) {
      close(pair[0]);  // so that the parent's end closing ends this
      char c;
      while (read(pair[1], &c, 1) == 1) {
        usleep(static_cast<useconds_t>(pause_ms) * 1000);
        if (write(pair[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
    close(pair[1]);
  }
  std::function<void()> next;
  std::unique_ptr<loop::Io> answer;
  if (pause_ms > 0) {
    Result<std::unique_ptr<loop::Io>> io = loop::Io::Watch(loop, pair[0], EPOLLIN, [&](std::uint32_t) {
      char c;
      if (read(pair[0], &c, 1) == 1) next();
    });
    if (!io.ok()) return 1;
    answer = std::move(*io);
  }
  next = [&] {
    ack = client.Ack("d-" + std::to_string(sent), [&](const Error& err) {
      if (err) {
        std::fprintf(stderr, "ack-probe: %s\n", err.Message().c_str());
        failed = true;
        return;
      }
      if (sent == 0) (void)!write(2, "acks begin\n", 11);
      if (sent++ == n) return;
      if (pause_ms > 0) {
        if (write(pair[0], "x", 1) != 1) failed = true;
      } else {
        next();
      }
    });
  };
  next();
  loop.RunUntil([&] { return failed || sent > n; }, std::chrono::seconds(600));
  (void)!write(2, "acks end\n", 9);
  ack.reset();
  if (child > 0) {
    answer.reset();
    close(pair[0]);  // the child's read ends
    waitpid(child, nullptr, 0);
  }
  return failed || sent <= n ? 1 : 0;
}
