// vardel-agent: shows the events of an alerting server as desktop
// notifications and carries the user's answers back to the server.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/vardel-agent/command.h"

namespace {

void WriteAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM reach the agent through its event loop, and so does
  // SIGCHLD, by which it reaps the browsers it starts: blocked before
  // anything else, so that no thread libcurl starts for a name lookup ever
  // takes one of them.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // A peer that closes a socket must not kill the process: writes then fail
  // with EPIPE and are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena. The agent's only other threads are libcurl's name
  // lookups; an arena of their own would keep its pages for nothing once
  // the lookup is done.
  mallopt(M_ARENA_MAX, 1);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out;
  vardel::Error err = vardel::cmd::newCommand().Execute(args, out);
  WriteAll(STDOUT_FILENO, out);
  if (err) {
    if (!err.Is(vardel::ErrorKind::kReported)) WriteAll(STDERR_FILENO, err.Message() + "\n");
    return 1;
  }
  return 0;
}
