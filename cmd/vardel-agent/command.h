// The one command of vardel-agent: its command line, help screen, version
// request and the action that resolves the settings and starts the agent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vardel::cmd {

// The values of the text flags after parsing.
struct Flags {
  std::string server;
  std::string token;
  std::string app_name = "Vardel";
};

// What the command does once its command line was accepted.
using Action = std::function<Error(const Flags& flags)>;

class Command {
 public:
  explicit Command(Action action) : action_(std::move(action)) {}

  // Parses args (the process arguments without the program name) and runs
  // the command: a help or version request appends its text to `out` and
  // succeeds; otherwise the action runs. Parsing and argument errors come
  // back as errors; nothing is printed here.
  Error Execute(const std::vector<std::string>& args, std::string& out) const;

 private:
  Action action_;
};

// The command with the agent's action.
Command newCommand();

// The agent's action: reads agent.env, resolves the server base URL and the
// token (flag, then environment, then file) and runs start-up with them.
Error runAction(const Flags& flags);

// The help screen, LF-terminated lines.
std::string HelpText();

}  // namespace vardel::cmd
