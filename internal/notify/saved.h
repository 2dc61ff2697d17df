// The file in which the agent keeps the notifications it has on screen, so
// that a restarted agent (a `systemctl --user restart`, an upgrade, a
// crash) can still answer them and close them.
//
// It lives under $XDG_RUNTIME_DIR, which lasts exactly as long as the
// user's login session, like the session bus and the notification service
// whose notifications it describes. It is plain text, one line per field or
// entry, fields separated by tabs; a backslash escapes a tab (\t), a line
// feed (\n), a carriage return (\r) and itself (\\):
//
//   vardel-agent notifications 1
//   server<TAB><server base URL>
//   bus<TAB><the session bus's id>
//   n<TAB><owner><TAB><id><TAB><flags><TAB><event id><TAB><severity><TAB><level>
//    <TAB><title><TAB><body><TAB><ack URL><TAB><snooze URL><TAB><snooze ns><TAB><URL>
//
// (one line per entry). Flags are letters: w the entry is off screen (owner
// and id then say where it was shown last, if anywhere), a an answer was
// under way, o outdated, c closing or voided (the next run closes it
// there). Each entry's stage (remembered.h) is read back from them: off
// screen waiting, or voided with c; on screen shown, answering (a),
// closing (c) or closing after an answer (a and c).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/notify/remembered.h"

namespace vardel::notify {

struct SavedState {
  std::string server;  // the server base URL the notifications came from
  std::string bus;     // the id of the session bus they were shown on
  std::vector<Remembered::Entry> entries;
};

// The text of the file.
std::string EncodeSaved(const std::string& server, const std::string& bus,
                        const std::vector<const Remembered::Entry*>& entries);
// Errors name what is wrong and where, never the content.
Result<SavedState> DecodeSaved(std::string_view text);

// Writes the file's text to path whole: into a new file (mode 0600) beside
// it, a few kilobytes at a time, then renamed over it. Makes the directory
// (mode 0700) when it is missing.
Error WriteSaved(const std::string& path, const std::string& server, const std::string& bus,
                 const std::vector<const Remembered::Entry*>& entries);
// The file's content; an error of kind kNotFound when there is none.
Result<std::string> ReadSaved(const std::string& path);

}  // namespace vardel::notify
