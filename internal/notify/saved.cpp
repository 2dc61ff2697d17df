/*
 * Turns the remembered notifications into tab-separated lines and back, and keeps that text in a
 * file of the user's own. The text is a header line, the server and the bus, then one line per
 * entry and at most one notice; encode produces it for both EncodeSaved and WriteSaved, and
 * DecodeSaved takes it apart, refusing the whole text at the first bad line. PrepareSavedDir
 * checks the directory and clears leftovers, WriteSaved puts a new file in place of the old by
 * renaming, and ReadSaved returns the raw text for decoding.
 */
#include "internal/notify/saved.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vardel::notify {

namespace {

// DecodeSaved compares the whole first line with this, so a change of the line format needs a new
// header, or text in the former format would be read by the new rules.
constexpr std::string_view kHeader = "vardel-agent notifications 1";
// More than 4096 notifications of the largest size a frame gives could
// hold; a file beyond it is not one this agent wrote.
constexpr std::size_t kMaxSize = 64 << 20;
// The tag "n", owner, id, flags, seven texts, the snooze length and the URL: 4 + 7 + 2.
constexpr std::size_t kEntryFields = 13;
constexpr std::size_t kNoticeFields = 5;
constexpr std::string_view kOldName = "notifications";
// mkostemp's suffix: six letters or digits.
constexpr std::string_view kTempSuffix = ".XXXXXX";

// Tab and newline separate fields and lines, so neither may appear raw in a value. The backslash
// is doubled, or a text holding a backslash and a "t" would come back as a tab.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
}

// Strict inverse of appendEscaped: an escape it never writes makes this fail, with out then
// holding only the part decoded so far.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // Steps onto the escaped character; a lone backslash at the end has none, and s[i] would lie
    // past the view.
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

// Empty fields are kept and there is at least one field, so f[0] exists even for an empty line:
// "n", tab, tab, "0" gives "n", "" and "0". The fields point into the caller's text and live no
// longer than it.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Takes s only if all of it is a number that fits T: "12x" fails because parsing stops at the x,
// and "-1" fails for an unsigned T.
template <class T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

Error corrupt(std::size_t line, std::string_view what) {
  return Error::New("line " + std::to_string(line) + ": " + std::string(what));
}

// Builds an entry from one "n" line. The delivery id and `owed` are not in the format, so a
// decoded entry has neither. Returning, superseded, stalled and held entries were all written as
// plain "w" and come back as waiting.
Result<Remembered::Entry> decodeEntry(const std::vector<std::string_view>& f, std::size_t line) {
  if (f.size() != kEntryFields) return corrupt(line, "wrong number of fields");
  Remembered::Entry e;
  std::string owner;
  std::uint32_t id = 0;
  std::int64_t snooze = 0;
  if (!unescape(f[1], owner) || !number(f[2], id)) return corrupt(line, "bad notification id");
  bool waits = false, answered = false, closing = false;
  for (char flag : f[3]) {
    switch (flag) {
      case 'w': waits = true; break;
      case 'a': answered = true; break;
      case 'o': e.outdated = true; break;
      case 'c': closing = true; break;
      default: return corrupt(line, "unknown flag");
    }
  }
  using Stage = Remembered::Stage;
  if (waits) {
    // Off screen nothing is answered.
    e.stage = closing ? Stage::kVoided : Stage::kWaiting;
  } else if (closing) {
    e.stage = answered ? Stage::kClosingAnswered : Stage::kClosing;
  } else {
    e.stage = answered ? Stage::kAnswering : Stage::kShown;
  }
  Notification& n = e.n;
  // Must stay in the order in which encode writes them: f[4] is the event id, f[10] the snooze
  // URL.
  std::string* texts[] = {&n.EventID, &n.Severity, &n.Level, &n.Title, &n.Body, &n.AckURL, &n.SnoozeURL};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (!unescape(f[4 + i], *texts[i])) return corrupt(line, "bad escape");
  }
  if (!number(f[11], snooze)) return corrupt(line, "bad snooze length");
  n.SnoozeFor = Duration(snooze);
  if (!unescape(f[12], n.URL)) return corrupt(line, "bad escape");
  const bool shown_somewhere = !owner.empty();
  // An empty owner means no service showed it, which only an entry off screen can claim; one on
  // screen could not be found again without its reference.
  if (!waits && !shown_somewhere) return corrupt(line, "entry on screen without owner");
  // One pair of fields serves both references: the "w" flag decides whether it is where the entry
  // was or where it is.
  if (shown_somewhere) (waits ? e.was : e.on) = NotificationRef{std::move(owner), id};
  return e;
}

Result<SavedNotice> decodeNotice(const std::vector<std::string_view>& f, std::size_t line) {
  if (f.size() != kNoticeFields) return corrupt(line, "wrong number of fields");
  SavedNotice notice;
  if (!unescape(f[1], notice.on.owner) || notice.on.owner.empty() || !number(f[2], notice.on.id)) {
    return corrupt(line, "bad notification id");
  }
  if (!unescape(f[3], notice.title) || !unescape(f[4], notice.body)) return corrupt(line, "bad escape");
  return notice;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether name is what mkostemp made of `base` + kTempSuffix.
bool isTempOf(std::string_view name, std::string_view base) {
  // With base "f", "f.aB3xY9" passes, while "f" itself and "f.tmp" fail on length, so the saved
  // file is never taken for a leftover.
  if (name.size() != base.size() + kTempSuffix.size() || !name.starts_with(base) || name[base.size()] != '.') {
    return false;
  }
  for (char c : name.substr(base.size() + 1)) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Appends the file's text to out, handing it to flush (which empties it)
// whenever it holds more than a few kilobytes, and once at the end.
Error encode(const std::string& server, const std::string& bus, const std::vector<const Remembered::Entry*>& entries,
             const SavedNotice* notice, std::string& out, const std::function<Error(std::string&)>& flush) {
  // Checked after each whole entry, so a piece can exceed this by the length of one entry.
  constexpr std::size_t kPiece = 16 << 10;
  out.append(kHeader);
  out.append("\nserver\t");
  appendEscaped(out, server);
  out.append("\nbus\t");
  appendEscaped(out, bus);
  out.push_back('\n');
  for (const Remembered::Entry* e : entries) {
    // With neither reference set, the owner is written empty and the id as 0, which decodeEntry
    // accepts for an entry off screen.
    const std::optional<NotificationRef>& ref = e->on ? e->on : e->was;
    out.append("n\t");
    if (ref) appendEscaped(out, ref->owner);
    out.push_back('\t');
    out.append(std::to_string(ref ? ref->id : 0)).push_back('\t');
    using Stage = Remembered::Stage;
    const Stage stage = e->stage;
    // Follows from `on` and not from the stage, so that the flag agrees with the reference written
    // above. A voided entry gets "wc", a closing one "c".
    if (!e->on) out.push_back('w');
    if (stage == Stage::kAnswering || stage == Stage::kClosingAnswered) out.push_back('a');
    if (e->outdated) out.push_back('o');
    if (stage == Stage::kClosing || stage == Stage::kClosingAnswered || stage == Stage::kVoided) out.push_back('c');
    const Notification& n = e->n;
    for (const std::string* text : {&n.EventID, &n.Severity, &n.Level, &n.Title, &n.Body, &n.AckURL, &n.SnoozeURL}) {
      out.push_back('\t');
      appendEscaped(out, *text);
    }
    out.push_back('\t');
    out.append(std::to_string(n.SnoozeFor.count())).push_back('\t');
    appendEscaped(out, n.URL);
    out.push_back('\n');
    if (out.size() >= kPiece) {
      if (Error err = flush(out)) return err;
    }
  }
  if (notice != nullptr) {
    out.append("notice\t");
    appendEscaped(out, notice->on.owner);
    out.push_back('\t');
    out.append(std::to_string(notice->on.id)).push_back('\t');
    appendEscaped(out, notice->title);
    out.push_back('\t');
    appendEscaped(out, notice->body);
    out.push_back('\n');
  }
  return flush(out);
}

}  // namespace

// The flush given here leaves the text in place instead of emptying it, so the pieces pile up into
// the whole; it cannot fail, hence the dropped result.
std::string EncodeSaved(const std::string& server, const std::string& bus,
                        const std::vector<const Remembered::Entry*>& entries, const SavedNotice* notice) {
  std::string out;
  (void)encode(server, bus, entries, notice, out, [](std::string&) { return Error(); });
  return out;
}

Result<SavedState> DecodeSaved(std::string_view text, std::size_t limit) {
  SavedState state;
  std::size_t line_no = 0;
  bool header = false, server = false, bus = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // Each line written ends in a newline, so a last line without one was truncated.
    if (lf == std::string_view::npos) return corrupt(line_no + 1, "cut short");
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    ++line_no;
    if (!header) {
      if (line != kHeader) return corrupt(line_no, "not a notifications file of this version");
      header = true;
      continue;
    }
    const std::vector<std::string_view> f = split(line);
    if (f[0] == "server" && f.size() == 2 && !server) {
      if (!unescape(f[1], state.server)) return corrupt(line_no, "bad escape");
      server = true;
    } else if (f[0] == "bus" && f.size() == 2 && !bus) {
      if (!unescape(f[1], state.bus)) return corrupt(line_no, "bad escape");
      bus = true;
    } else if (f[0] == "n" && server && bus) {
      // An entry beyond the limit fails the whole text; none is dropped silently.
      if (state.entries.size() == limit) {
        return corrupt(line_no, "more than " + std::to_string(limit) + " notifications");
      }
      Result<Remembered::Entry> e = decodeEntry(f, line_no);
      if (!e.ok()) return e.error();
      state.entries.push_back(std::move(*e));
    } else if (f[0] == "notice" && server && bus && !state.notice) {
      Result<SavedNotice> notice = decodeNotice(f, line_no);
      if (!notice.ok()) return notice.error();
      state.notice = std::move(*notice);
    } else {
      return corrupt(line_no, "unexpected line");
    }
  }
  if (!server || !bus) return corrupt(line_no + 1, "cut short");
  return state;
}

std::string SavedFileName(std::string_view server) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a, 64 bits
  for (char c : server) {
    // Without the cast, a char above 127 would be sign-extended where char is signed and flip the
    // upper bits too, giving another name for the same server.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kOldName) + "-" + hex;
}

std::string OldSavedFile(const std::string& path) { return directoryOf(path) + "/" + std::string(kOldName); }

// Creates only the last directory of the path; its parent must exist. Call it while no WriteSaved
// to the same path is running: the clean-up would remove that write's temporary file and its
// rename would fail.
Error PrepareSavedDir(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("creating " + dir, errno);
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a directory is refused below.
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno(dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return Error::New(dir + " belongs to another user");
  // Mode 0700 leaves nothing under the mask; 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::New(dir + " is open to group or others (mode " + mode + ")");
  }
  // A write that a crash cut short left its new file behind.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno("reading " + dir, errno);
  const std::string base = nameOf(path);
  while (const dirent* e = ::readdir(d)) {
    if (isTempOf(e->d_name, base)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
  return {};
}

// Writes a temporary file beside the target and renames it over path, so a reader finds either the
// old text or the new, and a failure before the rename leaves the old file as it was.
Error WriteSaved(const std::string& path, const std::string& server, const std::string& bus,
                 const std::vector<const Remembered::Entry*>& entries, const SavedNotice* notice) {
  std::string tmp = path + std::string(kTempSuffix);
  // Replaces the X's in tmp itself, so from here on tmp names the real file for the rename, the
  // unlink and the messages.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error::FromErrno("creating " + tmp, errno);
  const auto write_out = [&](std::string& piece) {
    std::string_view rest = piece;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("writing " + tmp, errno);
      // write may take only part of the piece; the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    piece.clear();
    return Error();
  };
  std::string piece;
  Error err = encode(server, bus, entries, notice, piece, write_out);
  // Closes after a failed write as well, but keeps the first error. A failed close counts, since
  // some file systems report a lost write only then.
  if (::close(fd) != 0 && !err) err = Error::FromErrno("writing " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno("replacing " + path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> ReadSaved(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer, which the check for a regular file then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("opening " + path, errno);
  struct stat st {};
  Error refused;
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read.
  if (::fstat(fd, &st) != 0) {
    refused = Error::FromErrno("reading " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = Error::New(path + " is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    refused = Error::New(path + " belongs to another user");
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return Error::FromErrno("reading " + path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counted while reading, not taken from st_size, so a file that grows meanwhile is still
    // stopped, at most one buffer past the limit.
    if (text.size() > kMaxSize) {
      ::close(fd);
      return Error::New("reading " + path + ": larger than " + std::to_string(kMaxSize >> 20) + " MiB");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace vardel::notify
