// The command line is parsed by hand: its grammar, help screen and error
// texts are fixed byte for byte, and no command-line library in Debian
// produces them. The parser is driven by the flag table below.
#include "cmd/vardel-agent/command.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/vardel-agent/notes.h"
#include "cmd/vardel-agent/agent.h"
#include "internal/base/text.h"
#include "internal/clientconfig/clientconfig.h"
#include "internal/version/version.h"

namespace vardel::cmd {

namespace {

constexpr std::string_view kName = "vardel-agent";
constexpr std::string_view kDescription = "Render desktop notifications from a Vardel server";

enum class FlagID { kAppName, kHelp, kServer, kToken, kVersion };

// One row of the table that drives both parsing and the help screen. is_bool decides whether a
// flag may stand without a value. default_value is only printed: the default in force is the
// initializer in Flags, so "Vardel" for app-name stands in both places and must be changed in
// both.
struct FlagSpec {
  FlagID id;
  std::string_view name;
  char shorthand;  // 0 for none
  bool is_bool;
  std::string_view default_value;
  std::string_view usage;
};

// In the order of the help screen (sorted by long name).
constexpr FlagSpec kFlags[] = {
    {FlagID::kAppName, "app-name", 0, false, "Vardel", "application name shown on notifications"},
    {FlagID::kHelp, "help", 'h', true, "", "help for vardel-agent"},
    {FlagID::kServer, "server", 0, false, "", "Vardel server base URL (or VARDEL_SERVER)"},
    {FlagID::kToken, "token", 0, false, "", "agent API token (or VARDEL_TOKEN)"},
    {FlagID::kVersion, "version", 'v', true, "", "version for vardel-agent"},
};

// Matches the whole name only; an abbreviation such as "--serv" is not found and ends up as an
// unknown flag.
const FlagSpec* FindLong(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSpec* FindShort(char c) {
  for (const auto& f : kFlags) {
    // A shorthand of 0 means none, so without the first test a NUL byte in an argument would match
    // app-name.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

// Accepts exactly these twelve spellings. Anything else, including "yes", "tRUE" and an empty
// value as in "--help=", gives nullopt, which Set turns into an error.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string Display(const FlagSpec& f) {
  std::string s;
  if (f.shorthand != 0) s.append("-").append(1, f.shorthand).append(", ");
  return s.append("--").append(f.name);
}

// What the parser has gathered so far. A flag given twice overwrites its earlier value, so the
// last one wins: "--help --help=false" leaves help off.
struct Parsed {
  Flags flags;
  bool help = false;
  bool version = false;
  std::vector<std::string> positional;

  Error Set(const FlagSpec& f, std::string_view value) {
    if (f.is_bool) {
      std::optional<bool> b = ParseBool(value);
      if (!b) {
        return Error::New("invalid argument " + Quote(value) + " for " + Quote(Display(f)) +
                          " flag: want true or false");
      }
      (f.id == FlagID::kHelp ? help : version) = *b;
      return {};
    }
    // Boolean flags have returned above, so only the text flags get here. A new text flag needs
    // its own case, or its value is dropped silently by the default branch.
    switch (f.id) {
      case FlagID::kAppName: flags.app_name = value; break;
      case FlagID::kServer: flags.server = value; break;
      case FlagID::kToken: flags.token = value; break;
      default: break;
    }
    return {};
  }
};

// "--name", "--name=value" or "--name value".
Error ParseLong(std::string_view arg, std::vector<std::string>::const_iterator& next,
                std::vector<std::string>::const_iterator end, Parsed& p) {
  std::string_view name = arg.substr(2);
  // Rejects forms such as "---server" and "--=x". A bare "--" does not get this far, because Parse
  // takes it as the end of the options.
  if (name.empty() || name.front() == '-' || name.front() == '=') {
    return Error::New("bad flag syntax: " + std::string(arg));
  }
  std::optional<std::string_view> value;
  // Splits at the first "=", so the value may hold more of them: "--token=a=b" gives the name
  // "token" and the value "a=b". "--token=" gives an empty value, which differs from no value and
  // does not take the next argument.
  if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const FlagSpec* f = FindLong(name);
  if (f == nullptr) return Error::New("unknown flag: --" + std::string(name));
  if (!value) {
    // A boolean flag never takes the following argument: in "--help false" the word "false" stays
    // positional, and only "--help=false" switches it off.
    if (f->is_bool) {
      value = "true";
    } else if (next != end) {
      // next is Parse's own iterator, passed by reference, so advancing it here keeps Parse from
      // reading the value again as an argument.
      value = *next++;  // taken whatever it looks like
    } else {
      return Error::New("flag needs an argument: " + std::string(arg));
    }
  }
  return p.Set(*f, *value);
}

// "-h", "-hv", "-h=false": a group of one-letter flags behind one dash.
Error ParseShortGroup(std::string_view arg, std::vector<std::string>::const_iterator& next,
                      std::vector<std::string>::const_iterator end, Parsed& p) {
  std::string_view rest = arg.substr(1);
  while (!rest.empty()) {
    const FlagSpec* f = FindShort(rest.front());
    if (f == nullptr) {
      // FindShort compares a single byte, but the message quotes the whole character, which may
      // take several bytes in UTF-8.
      DecodedRune d = DecodeRune(rest, 0);
      return Error::New("unknown shorthand flag: " + QuoteRune(d.rune) + " in -" + std::string(rest));
    }
    std::string_view value;
    // For "-h=false" rest is "h=false", so the value is "false" and the group ends. "-h=" has only
    // two characters left and fails this test: h is set to true, then "=" is looked up as a flag
    // and reported as unknown.
    if (rest.size() > 2 && rest[1] == '=') {
      value = rest.substr(2);
      rest = {};
    } else if (f->is_bool) {
      value = "true";
      rest.remove_prefix(1);
    } else if (rest.size() > 1) {
      value = rest.substr(1);
      rest = {};
    } else if (next != end) {
      value = *next++;
      rest = {};
    } else {
      return Error::New("flag needs an argument: " + QuoteRune(static_cast<unsigned char>(f->shorthand)) +
                        " in -" + std::string(rest));
    }
    if (Error err = p.Set(*f, value)) return err;
  }
  return {};
}

// Walks the arguments once, left to right, and stops at the first error. Flags and positional
// arguments may be mixed.
Result<Parsed> Parse(const std::vector<std::string>& args) {
  Parsed p;
  auto it = args.begin();
  while (it != args.end()) {
    const std::string& arg = *it++;
    if (arg.size() < 2 || arg[0] != '-') {  // includes "" and a lone "-"
      p.positional.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        // The iterator already stands behind "--", so the marker itself is not kept, while
        // everything after it is positional even when it starts with a dash.
        p.positional.insert(p.positional.end(), it, args.end());
        break;
      }
      if (Error err = ParseLong(arg, it, args.end(), p)) return err;
    } else {
      if (Error err = ParseShortGroup(arg, it, args.end(), p)) return err;
    }
  }
  return p;
}

// Settings resolution failed before start-up: name what is missing and
// where the file would be.
Error Missing(std::string_view what) {
  Result<std::string> path = clientconfig::Path("agent.env");
  return Error::New(std::string(what) + " is required; set it, or put VARDEL_SERVER and VARDEL_TOKEN in " +
                    (path.ok() ? *path : std::string()));
}

// How long the agent may be without an open stream before it says so on
// the desktop: VARDEL_OFFLINE_WARNING whole seconds, from the environment or
// the settings file; 0 switches the warning off.
constexpr std::int64_t kDefaultOfflineWarning = 120;
constexpr std::int64_t kMaxOfflineWarning = 1'000'000'000;  // about 31 years

// An empty setting counts as unset and gives the default. Only digits are accepted, so "-5", "1.5"
// and " 60" are errors.
Result<Duration> offlineWarning(const clientconfig::Settings& file) {
  const std::string text = clientconfig::Resolve("", "VARDEL_OFFLINE_WARNING", file);
  if (text.empty()) return Duration(std::chrono::seconds(kDefaultOfflineWarning));
  std::int64_t seconds = 0;
  for (char c : text) {
    // The limit is tested before each multiplication, so seconds never grows beyond 10,000,000,009
    // and cannot overflow, however long the text is. "5000000000" passes the loop, since the limit
    // is exceeded by its last digit, and is caught by the range check below.
    if (c < '0' || c > '9' || seconds > kMaxOfflineWarning) {
      seconds = -1;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 0 || seconds > kMaxOfflineWarning) {
    return Error::New("invalid VARDEL_OFFLINE_WARNING " + Quote(text) +
                      ": want a whole number of seconds (0 switches the warning off)");
  }
  return Duration(std::chrono::seconds(seconds));
}

// Where the token came from, in the words of the desktop notice that says
// the server refused it.
std::string tokenFrom(clientconfig::Source source, const std::string& file) {
  // Names only the place the token came from, never the token itself, since this text is shown on
  // the desktop.
  switch (source) {
    case clientconfig::Source::kGiven: return "命令行参数 --token";
    case clientconfig::Source::kEnvironment: return "环境变量 VARDEL_TOKEN";
    case clientconfig::Source::kFile: return "设置文件 " + file;
    case clientconfig::Source::kCredential: return "systemd 凭据 VARDEL_TOKEN";
    case clientconfig::Source::kNone: break;
  }
  return "";
}

}  // namespace

std::string HelpText() {
  // Help texts start three blanks after the longest flag column.
  std::vector<std::string> columns;
  std::size_t widest = 0;
  for (const auto& f : kFlags) {
    // Both prefixes are eight characters wide, so the long names line up whether or not a flag has
    // a shorthand.
    std::string col = f.shorthand != 0 ? "  -" + std::string(1, f.shorthand) + ", --" : "      --";
    col.append(f.name);
    if (!f.is_bool) col.append(" string");
    widest = std::max(widest, col.size());
    columns.push_back(std::move(col));
  }
  std::string s;
  s.append(kDescription).append("\n\nUsage:\n  ").append(kName).append(" [flags]\n\nFlags:\n");
  for (std::size_t i = 0; i < std::size(kFlags); ++i) {
    const FlagSpec& f = kFlags[i];
    // The widest column is "      --app-name string" with 23 characters, so each usage text starts
    // after 26: the 12 characters of "  -h, --help" are followed by 14 blanks.
    s.append(columns[i]).append(widest - columns[i].size() + 3, ' ').append(f.usage);
    if (!f.is_bool && !f.default_value.empty()) {
      s.append(" (default \"").append(f.default_value).append("\")");
    }
    s.push_back('\n');
  }
  return s;
}

// The order of the checks is visible to the user. A parse error wins even over "--help", help wins
// over version, and both win over a stray positional argument, which is reported only when the
// action would otherwise run.
Error Command::Execute(const std::vector<std::string>& args, std::string& out) const {
  Result<Parsed> parsed = Parse(args);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out.append(HelpText());
    return {};
  }
  if (parsed->version) {
    out.append(kName).append(" version ").append(version::String()).append("\n");
    return {};
  }
  if (!parsed->positional.empty()) {
    return Error::New("unknown command " + Quote(parsed->positional.front()) + " for " + Quote(kName));
  }
  return action_(parsed->flags);
}

Command newCommand() { return Command(runAction); }

Error runAction(const Flags& flags) {
  clientconfig::Loaded loaded = clientconfig::Load("agent.env");
  if (loaded.error) return Wrapf("reading settings: ", loaded.error);
  std::string server = clientconfig::Resolve(flags.server, "VARDEL_SERVER", loaded.settings);
  // Find is used here instead of Resolve because the source is needed too, for the refusal notice
  // and for the check of the file's mode.
  clientconfig::Found token = clientconfig::Find(flags.token, "VARDEL_TOKEN", loaded.settings);
  // Under systemd the token may come as a credential (LoadCredential=), the
  // last source: a token given any other way wins over it.
  if (token.source == clientconfig::Source::kNone) {
    token.value = clientconfig::Credential("VARDEL_TOKEN");
    // With an empty credential the source stays kNone, and the missing token is reported below.
    if (!token.value.empty()) token.source = clientconfig::Source::kCredential;
  }
  if (server.empty()) return Missing("--server/VARDEL_SERVER");
  if (token.value.empty()) return Missing("--token/VARDEL_TOKEN");
  Result<Duration> offline = offlineWarning(loaded.settings);
  if (!offline.ok()) return offline.error();

  StartNotes notes;
  // The mode matters only if the token was really taken from the file. Mode 0640 or 0604 leads to
  // a note, 0600 does not.
  if (token.source == clientconfig::Source::kFile && (loaded.mode & (S_IRGRP | S_IROTH)) != 0) {
    notes.exposed_settings = loaded.path;
    notes.exposed_mode = loaded.mode;
  }
  Result<std::unique_ptr<loop::Loop>> loop = loop::Loop::New();
  if (!loop.ok()) return loop.error();
  // The agent holds on to the loop, which is declared first and therefore destroyed after it.
  Agent agent(**loop, {.server = server,
                       .token = token.value,
                       .token_from = tokenFrom(token.source, loaded.path),
                       .app_name = flags.app_name,
                       .offline_warning = *offline,
                       .notes = notes});
  return agent.Run();
}

}  // namespace vardel::cmd
