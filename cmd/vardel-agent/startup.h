// Start-up: turns the resolved settings into a running agent.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vardel::cmd {

// Runs the agent until SIGINT or SIGTERM. Returns the error that kept it from
// starting, or success after an orderly shutdown.
Error startUp(const Context& base, const std::string& server, const std::string& token,
              const std::string& app_name);

}  // namespace vardel::cmd
