// Opening event links: the checked link is handed to the desktop's URL opener
// "xdg-open" as its one argument, without a shell and without waiting for it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace vardel::cmd {

// A process ready to be started.
struct ProcessCommand {
  std::string path;               // the program's file as found on PATH; empty after a failed lookup
  std::vector<std::string> argv;  // argument zero, then the arguments
  Error lookup_error;             // why the program was not found; reported when starting
};

// Looks name up in the directories of PATH, in order; an empty entry stands
// for the working directory. The first file there that is not a directory and
// that this process may execute wins. Fails when PATH is unset or empty, when
// no directory holds such a file, and when the first match came through a
// relative entry (which would run whatever the working directory holds).
Result<std::string> lookPath(std::string_view name);

// Checks the link (link::Check) and prepares "xdg-open" with the link,
// unchanged, as its single argument. A failed check is returned as is; a
// failed lookup is kept in the command and reported by startDetached.
Result<ProcessCommand> browserCommand(std::string_view link);

// Starts the command with the null device as standard input, output and
// error and no other descriptor; the agent's environment without
// VARDEL_TOKEN, XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID and NOTIFY_SOCKET,
// and with XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID set to the
// activation token when one is given; the agent's working directory and
// process group; no blocked signals and the default action for the signals
// the agent itself handles or ignores (SIGINT, SIGTERM, SIGCHLD, SIGPIPE).
// Returns the process once it runs; whoever started it reaps it. Fails
// with the lookup error or the error of the start.
Result<pid_t> startDetached(const ProcessCommand& command, std::string_view activation_token = {});

// Opens event links in the desktop's browser. Nothing waits for a browser:
// each process started is watched by a child source of the loop, which
// reaps it when it ends and is then removed. (sd-event watches children
// only while SIGCHLD is blocked, as the agent blocks it from its start;
// where it is not, a process ended is reaped when the agent exits.)
class Browser {
 public:
  explicit Browser(loop::Loop& loop) : loop_(loop) {}
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // browserCommand, then startDetached, handing on the notification
  // service's activation token for the press, if it gave one, so that the
  // browser may come to the front. A failed check comes back unchanged; a
  // failed start as "starting xdg-open: " followed by the cause, which
  // stays wrapped.
  Error Open(std::string_view link, std::string_view activation_token = {});

  // How many started processes have not ended yet (as far as the loop has seen).
  std::size_t Running() const { return children_.size(); }

 private:
  static int onExit(sd_event_source* s, const siginfo_t* info, void* self);

  loop::Loop& loop_;
  std::map<pid_t, loop::Source> children_;
};

}  // namespace vardel::cmd
