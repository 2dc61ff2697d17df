// The command line, help screen, version text and settings errors, checked
// byte for byte on the built program.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace vardel {
namespace {

using testutil::RunResult;

const char kHelp[] =
    "Render desktop notifications from a Vardel server\n"
    "\n"
    "Usage:\n"
    "  vardel-agent [flags]\n"
    "\n"
    "Flags:\n"
    "      --app-name string   application name shown on notifications (default \"Vardel\")\n"
    "  -h, --help              help for vardel-agent\n"
    "      --server string     Vardel server base URL (or VARDEL_SERVER)\n"
    "      --token string      agent API token (or VARDEL_TOKEN)\n"
    "  -v, --version           version for vardel-agent\n";

class CommandTest : public ::testing::Test {
 protected:
  // Runs the agent with HOME in a fresh directory and nothing else set.
  RunResult Agent(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                  const std::string& argv0 = "vardel-agent") {
    testutil::RunOptions options;
    options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : env) options.env[k] = v;
    return testutil::Run(VARDEL_AGENT_BINARY, args, options, argv0);
  }
  std::string SettingsPath() const { return home.path() + "/.config/vardel/agent.env"; }

  testutil::TempDir home;
};

TEST_F(CommandTest, HelpScreen) {
  const std::vector<std::vector<std::string>> requests = {
      {"--help"}, {"-h"}, {"-hv"}, {"-v", "-h"}, {"--help=true"}, {"-h=1"}, {"x", "--help"}, {"--help", "--", "x"},
  };
  for (const auto& args : requests) {
    RunResult r = Agent(args);
    EXPECT_EQ(r.exit_status, 0) << args[0];
    EXPECT_EQ(r.out, kHelp) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(CommandTest, VersionText) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"x", "--version"}}) {
    RunResult r = Agent(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::regex want(
        "vardel-agent version vardel-agent 1\\.20\\.0\n"
        "commit: ([0-9a-f]{7,}|unknown)\n"
        "built: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
        "(g\\+\\+|clang\\+\\+): \\d+\\.\\d+\\.\\d+\n"
        "platform: linux/(amd64|arm64|386|arm)\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  }
}

// Whatever name it was started under, it calls itself vardel-agent.
TEST_F(CommandTest, NameDoesNotDependOnArgv0) {
  RunResult help = Agent({"-h"}, {}, "/opt/other-name");
  EXPECT_EQ(help.out, kHelp);
  RunResult version = Agent({"-v"}, {}, "other-name");
  EXPECT_EQ(version.out.rfind("vardel-agent version vardel-agent 1.20.0\n", 0), 0u) << version.out;
  RunResult err = Agent({"x"}, {}, "other-name");
  EXPECT_EQ(err.err, "unknown command \"x\" for \"vardel-agent\"\n");
}

TEST_F(CommandTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"--help", "--verbose"}, "unknown flag: --verbose"},
      {{"--verbose=1"}, "unknown flag: --verbose"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hxv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"-h="}, "unknown shorthand flag: '=' in -="},
      {{"--server"}, "flag needs an argument: --server"},
      {{"--token"}, "flag needs an argument: --token"},
      {{"-h", "--app-name"}, "flag needs an argument: --app-name"},
      {{"--help=maybe"}, "invalid argument \"maybe\" for \"-h, --help\" flag: want true or false"},
      {{"--version=yes"}, "invalid argument \"yes\" for \"-v, --version\" flag: want true or false"},
      {{"-v=2"}, "invalid argument \"2\" for \"-v, --version\" flag: want true or false"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"help"}, "unknown command \"help\" for \"vardel-agent\""},
      {{"--server", "--token", "x"}, "unknown command \"x\" for \"vardel-agent\""},
      {{"--", "x"}, "unknown command \"x\" for \"vardel-agent\""},
      {{"--", "--help"}, "unknown command \"--help\" for \"vardel-agent\""},
      {{"-"}, "unknown command \"-\" for \"vardel-agent\""},
      {{"a\"b\n"}, "unknown command \"a\\\"b\\n\" for \"vardel-agent\""},
      {{"x", "y", "--version=False"}, "unknown command \"x\" for \"vardel-agent\""},
  };
  for (const auto& c : cases) {
    RunResult r = Agent(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST_F(CommandTest, MissingSettingsNameTheFile) {
  const std::string tail = " is required; set it, or put VARDEL_SERVER and VARDEL_TOKEN in " + SettingsPath() + "\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{}, {}, "--server/VARDEL_SERVER" + tail},
      {{"--help=false"}, {}, "--server/VARDEL_SERVER" + tail},
      {{"--"}, {}, "--server/VARDEL_SERVER" + tail},
      {{"--token", "t"}, {}, "--server/VARDEL_SERVER" + tail},
      {{"--server", "http://s"}, {}, "--token/VARDEL_TOKEN" + tail},
      {{"--server="}, {{"VARDEL_SERVER", "http://s"}}, "--token/VARDEL_TOKEN" + tail},
      {{}, {{"VARDEL_SERVER", "http://s"}, {"VARDEL_TOKEN", ""}}, "--token/VARDEL_TOKEN" + tail},
  };
  for (const auto& c : cases) {
    RunResult r = Agent(c.args, c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CommandTest, SettingsFromTheFileAlone) {
  testutil::MakeDirs(home.path() + "/.config/vardel");
  testutil::WriteFile(SettingsPath(), "VARDEL_SERVER=http://127.0.0.1:9\nexport VARDEL_TOKEN='t'\n");
  RunResult r = Agent({});
  // Both settings resolved: the failure comes from start-up, not from the
  // command line or the settings.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reading settings"), std::string::npos) << r.err;
}

// Under systemd the token may come as a credential. It is the last source,
// and a credential that gives nothing leaves the token missing, with the
// usual message.
TEST_F(CommandTest, TokenFromASystemdCredential) {
  testutil::TempDir credentials;
  const std::map<std::string, std::string> env = {{"CREDENTIALS_DIRECTORY", credentials.path()}};
  const std::string missing =
      "--token/VARDEL_TOKEN is required; set it, or put VARDEL_SERVER and VARDEL_TOKEN in " + SettingsPath() + "\n";
  EXPECT_EQ(Agent({"--server", "http://127.0.0.1:9"}, env).err, missing);  // no such credential
  for (const char* nothing : {"", "\n"}) {
    testutil::WriteFile(credentials.Sub("VARDEL_TOKEN"), nothing);
    RunResult r = Agent({"--server", "http://127.0.0.1:9"}, env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, missing);
  }
  testutil::WriteFile(credentials.Sub("VARDEL_TOKEN"), "t\n");
  RunResult r = Agent({"--server", "http://127.0.0.1:9"}, env);
  // The token resolved: the failure comes from start-up (no session bus).
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
}

// How long the agent may be without a stream before it says so on the
// desktop: whole seconds from the environment or the file; anything else
// ends the start with a clear error. Values that pass go on to start-up
// (which fails here: no session bus).
TEST_F(CommandTest, OfflineWarningIsAWholeNumberOfSeconds) {
  const std::vector<std::string> args = {"--server", "http://127.0.0.1:9", "--token", "t"};
  const std::string want = ": want a whole number of seconds (0 switches the warning off)\n";
  for (const char* bad : {"2m", "-1", "1.5", " 5", "5 ", "0x10", "99999999999999999999", "１２"}) {
    RunResult r = Agent(args, {{"VARDEL_OFFLINE_WARNING", bad}});
    EXPECT_EQ(r.exit_status, 1) << bad;
    EXPECT_EQ(r.err, "invalid VARDEL_OFFLINE_WARNING \"" + std::string(bad) + "\"" + want) << bad;
  }
  for (const char* good : {"0", "120", "007", ""}) {
    RunResult r = Agent(args, {{"VARDEL_OFFLINE_WARNING", good}});
    EXPECT_EQ(r.exit_status, 1) << good;
    EXPECT_EQ(r.err.find("VARDEL_OFFLINE_WARNING"), std::string::npos) << good << ": " << r.err;
  }
  // From the settings file too.
  testutil::MakeDirs(home.path() + "/.config/vardel");
  testutil::WriteFile(SettingsPath(), "VARDEL_OFFLINE_WARNING=soon\n");
  EXPECT_EQ(Agent(args).err, "invalid VARDEL_OFFLINE_WARNING \"soon\"" + want);
}

TEST_F(CommandTest, UnreadableSettingsStopEvenWithFlags) {
  testutil::MakeDirs(SettingsPath());  // a directory in the file's place
  RunResult r = Agent({"--server", "http://s", "--token", "t"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "reading settings: read " + SettingsPath() + ": Is a directory\n");
  // Help and version do not read the settings.
  EXPECT_EQ(Agent({"-h"}).exit_status, 0);
  EXPECT_EQ(Agent({"-v"}).exit_status, 0);

  testutil::RunOptions no_home;
  RunResult r2 = testutil::Run(VARDEL_AGENT_BINARY, {"--server", "http://s", "--token", "t"}, no_home);
  EXPECT_EQ(r2.exit_status, 1);
  EXPECT_EQ(r2.err, "reading settings: $HOME is not defined\n");
}

}  // namespace
}  // namespace vardel
