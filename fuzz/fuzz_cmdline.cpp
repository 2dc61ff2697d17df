// Feeds arbitrary argument lists (NUL-separated) to the command-line parser.
// A successful parse must either print help or version text or reach the
// action; a failed one must give a one-line message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vardel-agent/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  bool action_ran = false;
  vardel::cmd::Command command([&](const vardel::cmd::Flags&) {
    action_ran = true;
    return vardel::Error();
  });
  std::string out;
  vardel::Error err = command.Execute(args, out);
  if (err) {
    if (err.Message().empty() || action_ran || !out.empty()) std::abort();
  } else if (action_ran == !out.empty()) {
    std::abort();  // exactly one of: help/version text, or the action
  }
  return 0;
}
