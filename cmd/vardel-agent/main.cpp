// vardel-agent: shows the events of an alerting server as desktop
// notifications and carries the user's answers back to the server.
#include <malloc.h>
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
  // A peer that closes a socket must not kill the process: writes then fail
  // with EPIPE and are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for all threads. The bus thread's allocations are all
  // small; in an arena of its own, the chunks it frees pile up in fast bins
  // that only a large request would consolidate, and none comes, so that
  // arena grows to its full size. The threads mostly wait, so sharing the
  // main arena costs no contention worth measuring.
  mallopt(M_ARENA_MAX, 1);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out;
  vardel::Error err = vardel::cmd::newCommand().Execute(args, vardel::Context::Background(), out);
  WriteAll(STDOUT_FILENO, out);
  if (err) {
    if (!err.Is(vardel::ErrorKind::kReported)) WriteAll(STDERR_FILENO, err.Message() + "\n");
    return 1;
  }
  return 0;
}
