// The settings directory and its agent.env file of KEY=value lines, and the
// rule that picks a setting among the command line, the environment and the
// file. The module only reads: it never creates or writes anything.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace vardel::clientconfig {

// Keys and values are byte strings; keys compare exactly.
using Settings = std::unordered_map<std::string, std::string>;

// The longest line of a settings file, not counting its LF.
inline constexpr std::size_t kMaxLine = 65535;

// $XDG_CONFIG_HOME/vardel when that is non-empty, else $HOME/.config/vardel;
// fails with "$HOME is not defined" when neither is usable.
Result<std::string> Dir();

// The path of `name` in the settings directory, or the error of Dir.
Result<std::string> Path(std::string_view name);

// What Load gives: the pairs read, and the error that stopped the reading.
// Both can be present: a read error or an over-long line keeps the pairs
// stored before it.
struct Loaded {
  Settings settings;
  Error error;
  // The file's path and permission bits (0644 and so on), when it was opened.
  std::string path;
  unsigned mode = 0;
};

// Reads the settings file `name` from the settings directory. A file that
// does not exist gives an empty map and no error.
Loaded Load(std::string_view name);

// The value given on the command line when non-empty; else the environment
// variable `name` when set and non-empty; else the file's value for `name`,
// or "" when the file has none.
std::string Resolve(std::string_view given, std::string_view name, const Settings& settings);

// Where a setting's value came from: the command line, the environment, the
// settings file, or a systemd credential (see Credential).
enum class Source { kNone, kGiven, kEnvironment, kFile, kCredential };

struct Found {
  std::string value;
  Source source = Source::kNone;  // kNone exactly when value is empty
};

// Resolve, telling also which of the three sources gave the value.
Found Find(std::string_view given, std::string_view name, const Settings& settings);

// The systemd credential `name` (LoadCredential= in the unit): the content of
// $CREDENTIALS_DIRECTORY/name without one trailing LF. Empty when the
// variable is unset or empty, or when the file is missing, unreadable, not a
// regular file, empty, or longer than kMaxLine + 1 bytes: a credential like
// that gives nothing, as if it were not there.
std::string Credential(std::string_view name);

// Joins the elements with "/" and cleans the result lexically: runs of "/"
// become one, "." elements go, ".." removes the element before it (and is
// dropped right after the root), and no "/" trails.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// One line of the file (without its line end): the key and the value when
// the line holds a pair. Exposed for the tests and the fuzzer.
struct Pair {
  bool ok = false;
  std::string key;
  std::string value;
};
Pair ParseLine(std::string_view line);

}  // namespace vardel::clientconfig
