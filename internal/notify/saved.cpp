#include "internal/notify/saved.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>

namespace vardel::notify {

namespace {

constexpr std::string_view kHeader = "vardel-agent notifications 1";
// More than 4096 notifications of the largest size a frame gives could
// hold; a file beyond it is not one this agent wrote.
constexpr std::size_t kMaxSize = 64 << 20;
constexpr std::size_t kEntryFields = 13;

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

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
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

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

template <class T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

Error corrupt(std::size_t line, std::string_view what) {
  return Error::New("line " + std::to_string(line) + ": " + std::string(what));
}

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
  std::string* texts[] = {&n.EventID, &n.Severity, &n.Level, &n.Title, &n.Body, &n.AckURL, &n.SnoozeURL};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (!unescape(f[4 + i], *texts[i])) return corrupt(line, "bad escape");
  }
  if (!number(f[11], snooze)) return corrupt(line, "bad snooze length");
  n.SnoozeFor = Duration(snooze);
  if (!unescape(f[12], n.URL)) return corrupt(line, "bad escape");
  const bool shown_somewhere = !owner.empty();
  if (!waits && !shown_somewhere) return corrupt(line, "entry on screen without owner");
  if (shown_somewhere) (waits ? e.was : e.on) = NotificationRef{std::move(owner), id};
  return e;
}

// Appends the file's text to out, handing it to flush (which empties it)
// whenever it holds more than a few kilobytes, and once at the end.
Error encode(const std::string& server, const std::string& bus, const std::vector<const Remembered::Entry*>& entries,
             std::string& out, const std::function<Error(std::string&)>& flush) {
  constexpr std::size_t kPiece = 16 << 10;
  out.append(kHeader);
  out.append("\nserver\t");
  appendEscaped(out, server);
  out.append("\nbus\t");
  appendEscaped(out, bus);
  out.push_back('\n');
  for (const Remembered::Entry* e : entries) {
    const std::optional<NotificationRef>& ref = e->on ? e->on : e->was;
    out.append("n\t");
    if (ref) appendEscaped(out, ref->owner);
    out.push_back('\t');
    out.append(std::to_string(ref ? ref->id : 0)).push_back('\t');
    using Stage = Remembered::Stage;
    const Stage stage = e->stage;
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
  return flush(out);
}

}  // namespace

std::string EncodeSaved(const std::string& server, const std::string& bus,
                        const std::vector<const Remembered::Entry*>& entries) {
  std::string out;
  (void)encode(server, bus, entries, out, [](std::string&) { return Error(); });
  return out;
}

Result<SavedState> DecodeSaved(std::string_view text) {
  SavedState state;
  std::size_t line_no = 0;
  bool header = false, server = false, bus = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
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
      Result<Remembered::Entry> e = decodeEntry(f, line_no);
      if (!e.ok()) return e.error();
      state.entries.push_back(std::move(*e));
    } else {
      return corrupt(line_no, "unexpected line");
    }
  }
  if (!server || !bus) return corrupt(line_no + 1, "cut short");
  return state;
}

Error WriteSaved(const std::string& path, const std::string& server, const std::string& bus,
                 const std::vector<const Remembered::Entry*>& entries) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("creating " + dir, errno);
  }
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error::FromErrno("creating " + tmp, errno);
  const auto write_out = [&](std::string& piece) {
    std::string_view rest = piece;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("writing " + tmp, errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    piece.clear();
    return Error();
  };
  std::string piece;
  Error err = encode(server, bus, entries, piece, write_out);
  if (::close(fd) != 0 && !err) err = Error::FromErrno("writing " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno("replacing " + path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> ReadSaved(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("opening " + path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::FromErrno("reading " + path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSize) {
      ::close(fd);
      return Error::New("reading " + path + ": larger than " + std::to_string(kMaxSize >> 20) + " MiB");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace vardel::notify
