/*
 * Finds and reads KEY=value settings and answers look-ups against them. Load locates the file
 * through Path and Dir, gathers its lines across reads and passes each one through ParseLine into
 * the settings. Find then weighs a given value, the environment and those settings, in that order,
 * and Resolve returns just the value it picked. Credential is separate: it takes the whole content
 * of one file as a single value. Nothing is kept between calls, so the caller holds the loaded
 * settings and passes them in.
 */
#include "internal/clientconfig/clientconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/text.h"

namespace vardel::clientconfig {

namespace {

// An unset and an empty variable look the same to callers. The view points into the environment,
// so it must not be kept across a change to that variable.
std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

bool IsSpaceAt(std::string_view s, std::size_t pos, std::size_t* width) {
  DecodedRune d = DecodeRune(s, pos);
  *width = d.width;
  return !(d.rune == kRuneError && d.width == 1) && IsSpace(d.rune);
}

// Removes white space (ASCII and Unicode) from both ends.
std::string_view Trim(std::string_view s) {
  std::size_t w = 0;
  while (!s.empty() && IsSpaceAt(s, 0, &w)) s.remove_prefix(w);
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    // A UTF-8 character has at most three continuation bytes, so the walk stops there. For text
    // ending in E3 80 80 (U+3000) it goes back two bytes, to E3.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The character must reach exactly to the end. In text ending in 20 80, start lands on the
    // blank, whose width 1 stops short of the stray byte, so nothing is cut.
    if (IsSpaceAt(s, start, &w) && start + w == s.size()) {
      s.remove_suffix(w);
    } else {
      break;
    }
  }
  return s;
}

// Removes one pair of matching enclosing quotes.
std::string_view unquote(std::string_view v) {
  // The size test keeps a lone quote from matching itself as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Works on the text alone and never asks the file system, so a/link/.. becomes a even if link is a
// symbolic link. "a/./b//../c" gives a/c. The parts are views into path, which outlives them.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it. With nothing to cancel, a relative path keeps it, so
      // ../../x stays as it is, and a rooted one drops it, so /../x gives /x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// A later line with the same key replaces the earlier one; lines that ParseLine turns down are
// skipped silently.
void Store(Settings& settings, std::string_view line) {
  Pair p = ParseLine(line);
  if (p.ok) settings.insert_or_assign(std::move(p.key), std::move(p.value));
}

}  // namespace

// An absolute element does not restart the path: {"/a", "/b"} gives /a/b. With no non-empty
// element the result is empty, not the "." of Clean.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? "" : Clean(joined);
}

// HOME matters only when XDG_CONFIG_HOME is unset or empty: /x there gives /x/vardel, otherwise a
// HOME of /h gives /h/.config/vardel.
Result<std::string> Dir() {
  std::string_view xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return JoinPath({xdg, "vardel"});
  std::string_view home = Getenv("HOME");
  if (home.empty()) return Error::New("$HOME is not defined");
  return JoinPath({home, ".config", "vardel"});
}

Result<std::string> Path(std::string_view name) {
  Result<std::string> dir = Dir();
  if (!dir.ok()) return dir.error();
  return JoinPath({*dir, name});
}

Pair ParseLine(std::string_view line) {
  std::string_view s = Trim(line);
  // Only a # at the start makes a comment; further along it belongs to the value.
  if (s.empty() || s.front() == '#') return {};
  if (s.substr(0, 7) == "export ") s.remove_prefix(7);
  // The first = splits the line, so a value may contain more of them: A=b=c gives the value b=c.
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = Trim(s.substr(0, eq));
  if (key.empty()) return {};
  // Trimming comes before unquoting, so blanks inside the quotes survive.
  std::string_view value = unquote(Trim(s.substr(eq + 1)));
  return {true, std::string(key), std::string(value)};
}

// A missing file is no error: the result comes back with neither path nor error set. After a
// failed read or an overlong line, the settings stored up to then stay in the result beside the
// error.
Loaded Load(std::string_view name) {
  Loaded out;
  Result<std::string> path = Path(name);
  if (!path.ok()) {
    out.error = path.error();
    return out;
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.error = Error::FromErrno("open " + *path, errno);
    return out;
  }
  out.path = *path;
  // Asks the open descriptor, not the path, so the mode is that of the file being read. The mask
  // drops the file type bits.
  if (struct stat st {}; ::fstat(fd, &st) == 0) out.mode = st.st_mode & 07777;
  std::string line;  // the line being gathered, without its LF
  std::size_t line_no = 1;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = Error::FromErrno("read " + *path, errno);
      break;
    }
    if (n == 0) {
      // The last line needs no LF; a CR at the very end is its line end.
      if (!line.empty()) {
        if (line.back() == '\r') line.pop_back();
        Store(out.settings, line);
      }
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    bool too_long = false;
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      // Without an LF, lf is npos and the whole rest is appended; line then carries it into the
      // next read.
      line.append(chunk.substr(0, lf));
      // Checked after each append, not only at an LF, so input without line ends cannot grow line
      // by more than one buffer beyond kMaxLine. A CR before the LF still counts here.
      if (line.size() > kMaxLine) {
        too_long = true;
        break;
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Store(out.settings, line);
      line.clear();
      ++line_no;
    }
    if (too_long) {
      out.error = Error::New(*path + ": line " + std::to_string(line_no) + " is longer than " +
                             std::to_string(kMaxLine) + " bytes");
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string Resolve(std::string_view given, std::string_view name, const Settings& settings) {
  return Find(given, name, settings).value;
}

// Empty counts as absent at each step, so an empty variable does not hide the file's value.
Found Find(std::string_view given, std::string_view name, const Settings& settings) {
  if (!given.empty()) return {std::string(given), Source::kGiven};
  std::string_view env = Getenv(std::string(name).c_str());
  if (!env.empty()) return {std::string(env), Source::kEnvironment};
  auto it = settings.find(std::string(name));
  if (it == settings.end() || it->second.empty()) return {};
  return {it->second, Source::kFile};
}

// Each failure gives an empty string, which the caller cannot tell from an empty credential.
std::string Credential(std::string_view name) {
  std::string_view dir = Getenv("CREDENTIALS_DIRECTORY");
  if (dir.empty()) return {};
  const std::string path = JoinPath({dir, name});
  // Non-blocking, so that a FIFO in the credential's place cannot hold up
  // the start; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string content;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buf, static_cast<std::size_t>(n));
    // The extra byte leaves room for a final LF. Anything larger ends the loop and discards the
    // content.
    ok = content.size() <= kMaxLine + 1;
  }
  ::close(fd);
  if (!ok) return {};
  // Drops a single LF; other white space stays part of the credential.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

}  // namespace vardel::clientconfig
