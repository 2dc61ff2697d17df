// What the command finds out about its settings that the user should read
// in the log. Nothing is logged before the agent has reached the
// notification service (a start that fails prints its error alone), so the
// command hands these notes to start-up, which logs them after its first
// line.
#pragma once

#include <string>

#include "internal/base/log.h"

namespace vardel::cmd {

struct StartNotes {
  // The settings file that gave the token, when users other than its owner
  // may read it (its group or others have read permission); empty otherwise.
  std::string exposed_settings;
  unsigned exposed_mode = 0;  // that file's permission bits

  // One WARN line for each note; nothing when there is none.
  void Log(const Logger& log) const;
};

}  // namespace vardel::cmd
