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
};

// Reads the settings file `name` from the settings directory. A file that
// does not exist gives an empty map and no error.
Loaded Load(std::string_view name);

// The value given on the command line when non-empty; else the environment
// variable `name` when set and non-empty; else the file's value for `name`,
// or "" when the file has none.
std::string Resolve(std::string_view given, std::string_view name, const Settings& settings);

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
