/*
 * Logs the start-up warning about an exposed settings file, with the mode cut to its permission
 * bits: 0100644 becomes "0644".
 */
#include "cmd/vardel-agent/notes.h"

#include <cstdio>

namespace vardel::cmd {

void StartNotes::Log(const Logger& log) const {
  if (!exposed_settings.empty()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", exposed_mode & 07777u);
    log.Warn("settings file holding the token is readable by other users",
             {{"path", exposed_settings}, {"mode", std::string_view(mode)}});
  }
}

}  // namespace vardel::cmd
