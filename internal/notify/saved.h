// The file in which the agent keeps the notifications it has on screen, so
// that a restarted agent (a `systemctl --user restart`, an upgrade, a
// crash) can still answer them and close them.
//
// It lives under $XDG_RUNTIME_DIR, which lasts exactly as long as the
// user's login session, like the session bus and the notification service
// whose notifications it describes, in a directory of the user's own
// (vardel-agent, mode 0700), one file per server (SavedFileName), so that
// two agents of two servers in one session keep apart. It is plain text,
// one line per field or entry, fields separated by tabs; a backslash
// escapes a tab (\t), a line feed (\n), a carriage return (\r) and itself
// (\\):
//
//   vardel-agent notifications 1
//   server<TAB><server base URL>
//   bus<TAB><the session bus's id>
//   n<TAB><owner><TAB><id><TAB><flags><TAB><event id><TAB><severity><TAB><level>
//    <TAB><title><TAB><body><TAB><ack URL><TAB><snooze URL><TAB><snooze ns><TAB><URL>
//   notice<TAB><owner><TAB><id><TAB><title><TAB><body>
//
// (one line per entry; the notice line, at most one, when the agent's own
// notice is on screen). Flags are letters: w the entry is off screen (owner
// and id then say where it was shown last, if anywhere), a an answer was
// under way, o outdated, c closing or voided (the next run closes it
// there). Each entry's stage (remembered.h) is read back from them: off
// screen waiting, or voided with c; on screen shown, answering (a),
// closing (c) or closing after an answer (a and c).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/notify/remembered.h"

namespace vardel::notify {

// The agent's own notice about itself (notify.h), where it is on screen.
struct SavedNotice {
  NotificationRef on;
  std::string title;
  std::string body;
};

struct SavedState {
  std::string server;  // the server base URL the notifications came from
  std::string bus;     // the id of the session bus they were shown on
  std::vector<Remembered::Entry> entries;
  std::optional<SavedNotice> notice;
};

// The text of the file.
std::string EncodeSaved(const std::string& server, const std::string& bus,
                        const std::vector<const Remembered::Entry*>& entries, const SavedNotice* notice = nullptr);
// Errors name what is wrong and where, never the content. A file of more
// than `limit` entries is an error, found before more are read.
Result<SavedState> DecodeSaved(std::string_view text, std::size_t limit);

// The file's name in its directory for the server base URL:
// "notifications-" and 16 hex digits of the URL's FNV-1a hash (64 bits).
std::string SavedFileName(std::string_view server);
// The file the agent kept before file names told servers apart, beside
// path: "notifications".
std::string OldSavedFile(const std::string& path);

// Makes path's directory (mode 0700) when it is missing, and checks that it
// is a directory of the user's own, closed to group and others: an error
// says why it is not. Then removes what a write of path that was cut short
// left in it.
Error PrepareSavedDir(const std::string& path);

// Writes the file's text to path whole: into a new file (mode 0600) beside
// it, a few kilobytes at a time, then renamed over it. The directory is
// PrepareSavedDir's.
Error WriteSaved(const std::string& path, const std::string& server, const std::string& bus,
                 const std::vector<const Remembered::Entry*>& entries, const SavedNotice* notice = nullptr);
// The file's content; an error of kind kNotFound when there is none. Only a
// regular file of the user's own is read: a link is not followed, and
// opening a FIFO or a device does not wait.
Result<std::string> ReadSaved(const std::string& path);

}  // namespace vardel::notify
