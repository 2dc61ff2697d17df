// Start-up: turns the resolved settings into a running agent.
#pragma once

#include <string>

#include "cmd/vardel-agent/notes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vardel::cmd {

// Runs the agent until SIGINT or SIGTERM. Returns the error that kept it from
// starting, or success after an orderly shutdown. The notes are logged right
// after the agent's first line.
Error startUp(const Context& base, const std::string& server, const std::string& token,
              const std::string& app_name, const StartNotes& notes);

}  // namespace vardel::cmd
