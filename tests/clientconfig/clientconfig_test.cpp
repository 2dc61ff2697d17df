/*
 * Exercises the settings loader, the lookup of its directory, the order in which value sources
 * win, the credential reader and the path joiner against the real file system and process
 * environment. The fixture records the variables it disturbs, points XDG_CONFIG_HOME at a fresh
 * temporary directory, and puts the recorded values back after each test. The file tests mostly
 * write vardel/agent.env below that directory and compare what Load returns with a table of
 * expected pairs. The environment belongs to the whole process, so a variable that a new test
 * changes must also be recorded in SetUp.
 */
#include "internal/clientconfig/clientconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/testutil/testutil.h"

namespace vardel::clientconfig {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// Points the settings directory at a temporary folder and restores the
// environment afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  // Saving must come before the first setenv, because Save reads the live value. HOME is saved but
  // left as it is here, since Directory changes it later. The vardel directory is created without
  // agent.env, so a test that writes nothing meets a missing file.
  void SetUp() override {
    Save("XDG_CONFIG_HOME");
    Save("HOME");
    Save("VARDEL_SERVER");
    Save("VARDEL_TOKEN");
    Save("CREDENTIALS_DIRECTORY");
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv("VARDEL_SERVER");
    ::unsetenv("VARDEL_TOKEN");
    ::unsetenv("CREDENTIALS_DIRECTORY");
    testutil::MakeDirs(dir.Sub("vardel"));
  }
  // A variable that was unset before the test is unset again rather than left empty. This runs
  // before the members are destroyed, so the environment stops naming dir while dir still exists.
  void TearDown() override {
    for (auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The value is copied because the pointer from getenv may not survive a later setenv of the same
  // name. nullopt records an unset variable, as distinct from an empty one.
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Works only while XDG_CONFIG_HOME still names dir, since Load finds the file through the
  // environment. Each call writes the same path, so a table's cases replace one another's content.
  Loaded LoadContent(const std::string& content) {
    WriteFile(dir.Sub("vardel/agent.env"), content);
    return Load("agent.env");
  }

  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// The key ends at the first equals sign, so KEY=a=b gives the value a=b. Quotes go only as a
// matching pair around the whole value: 'a'b' becomes a'b, while a single quote mark alone stays.
// The export prefix needs lower case and a following space. Comments are recognised before that
// prefix is removed, which is why "export #KEY=a" yields the key #KEY.
TEST_F(SettingsTest, SingleLines) {
  struct Case {
    std::string line;
    Settings want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"# VARDEL_SERVER=x", {}},
      {"   # VARDEL_SERVER=x", {}},
      {"KEY=a # b", {{"KEY", "a # b"}}},
      {"  KEY  =  a  ", {{"KEY", "a"}}},
      {"KEY=a=b", {{"KEY", "a=b"}}},
      {"KEY=", {{"KEY", ""}}},
      {"=a", {}},
      {"KEY", {}},
      {"export", {}},
      {"export KEY=a", {{"KEY", "a"}}},
      {"export  KEY=a", {{"KEY", "a"}}},
      {"export=1", {{"export", "1"}}},
      {"Export KEY=a", {{"Export KEY", "a"}}},
      {"export\tKEY=a", {{"export\tKEY", "a"}}},
      {"export #KEY=a", {{"#KEY", "a"}}},
      {"KEY='a b'", {{"KEY", "a b"}}},
      {"KEY=\"a b\"", {{"KEY", "a b"}}},
      {"KEY=' a '", {{"KEY", " a "}}},
      {"KEY='a'b'", {{"KEY", "a'b"}}},
      {"KEY='a", {{"KEY", "'a"}}},
      {"KEY=\"a'", {{"KEY", "\"a'"}}},
      {"KEY='", {{"KEY", "'"}}},
      {"KEY=\"", {{"KEY", "\""}}},
      {"KEY=''", {{"KEY", ""}}},
      {"KEY=\"\"", {{"KEY", ""}}},
      {"MY KEY=a", {{"MY KEY", "a"}}},
      {"\xc2\xa0KEY=a\xe3\x80\x80", {{"KEY", "a"}}},  // Unicode blanks are trimmed too
      {"KEY=a\xe2\x80\x8b", {{"KEY", "a\xe2\x80\x8b"}}},  // a zero-width space is not white space
      {"\xef\xbb\xbfKEY=a", {{"\xef\xbb\xbfKEY", "a"}}},  // a byte-order mark stays in the key
      {"\xef\xbb\xbf# comment=x", {{"\xef\xbb\xbf# comment", "x"}}},
      {"KEY=\xff\xfe", {{"KEY", "\xff\xfe"}}},  // bytes are not validated
      {"A=1\rB=2", {{"A", "1\rB=2"}}},          // a lone CR does not end a line
  };
  for (const auto& c : cases) {
    // The added LF makes the first case a blank line; a file with no bytes at all is a case in
    // WholeFiles.
    Loaded got = LoadContent(c.line + "\n");
    EXPECT_FALSE(got.error) << Quote(c.line) << ": " << got.error.Message();
    EXPECT_EQ(got.settings, c.want) << "line " << c.line;
  }
}

TEST_F(SettingsTest, WholeFiles) {
  struct Case {
    std::string content;
    Settings want;
  };
  const Case cases[] = {
      {"", {}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},      // the last line needs no LF
      {"A=1\nB=2\r", {{"A", "1"}, {"B", "2"}}},    // nor its CR
      {"A=1\nA=2\n", {{"A", "2"}}},                // the last one wins
      {"A=1\nA=\n", {{"A", ""}}},
      {"A=1\r\r\n", {{"A", "1"}}},                 // the CR left over is white space
  };
  for (const auto& c : cases) {
    Loaded got = LoadContent(c.content);
    EXPECT_FALSE(got.error) << got.error.Message();
    EXPECT_EQ(got.settings, c.want) << Quote(c.content);
  }
}

// "K=" takes two bytes, so 65533 value bytes bring the line to exactly 65535.
TEST_F(SettingsTest, LineLengthLimit) {
  // 65535 bytes before the LF is the longest line; the CR counts.
  std::string ok_line = "K=" + std::string(kMaxLine - 2, 'v');
  Loaded ok = LoadContent("A=1\n" + ok_line + "\n");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.settings.at("K").size(), kMaxLine - 2);

  Loaded too_long = LoadContent("A=1\n" + ok_line + "\r\nB=2\n");
  ASSERT_TRUE(too_long.error);
  EXPECT_EQ(too_long.error.Message(), dir.Sub("vardel/agent.env") + ": line 2 is longer than 65535 bytes");
  EXPECT_EQ(too_long.settings, (Settings{{"A", "1"}}));  // pairs before it are kept

  // The limit also holds for a last line without LF: 65535 bytes plus the x.
  Loaded last_line = LoadContent(ok_line + "x");
  EXPECT_TRUE(last_line.error);
}

TEST_F(SettingsTest, MissingFileIsEmptyButOtherFailuresAreErrors) {
  Loaded missing = Load("agent.env");
  EXPECT_FALSE(missing.error);
  EXPECT_TRUE(missing.settings.empty());

  // A directory in the file's place can be opened but not read, hence the "read" prefix here and
  // "open" in the next case.
  testutil::MakeDirs(dir.Sub("vardel/agent.env"));
  Loaded directory = Load("agent.env");
  ASSERT_TRUE(directory.error);
  EXPECT_EQ(directory.error.Message(), "read " + dir.Sub("vardel/agent.env") + ": Is a directory");

  // A file where a directory should be.
  ::setenv("XDG_CONFIG_HOME", dir.Sub("file").c_str(), 1);
  WriteFile(dir.Sub("file"), "");
  Loaded not_dir = Load("agent.env");
  ASSERT_TRUE(not_dir.error);
  EXPECT_EQ(not_dir.error.Message(), "open " + dir.Sub("file/vardel/agent.env") + ": Not a directory");
  // Not-found means empty settings, so a broken parent path must stay a different kind or it would
  // pass silently.
  EXPECT_FALSE(not_dir.error.Is(ErrorKind::kNotFound));
}

// A non-empty XDG_CONFIG_HOME wins, even a relative one; otherwise HOME with .config is used. The
// result is cleaned as text: /cfg/./a/../b becomes /cfg/b before vardel is added.
TEST_F(SettingsTest, Directory) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // "" means the error
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/vardel"},
      {"/cfg/", std::nullopt, "/cfg/vardel"},
      {"//cfg//x/", "/home/u", "/cfg/x/vardel"},
      {"/cfg/./a/../b", "/home/u", "/cfg/b/vardel"},
      {"relative", "/home/u", "relative/vardel"},
      {"", "/home/u", "/home/u/.config/vardel"},
      {std::nullopt, "/home/u/", "/home/u/.config/vardel"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    Result<std::string> got = Dir();
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "$HOME is not defined");
      // Load passes on the directory error instead of treating it as a missing file.
      Loaded loaded = Load("agent.env");
      EXPECT_EQ(loaded.error.Message(), "$HOME is not defined");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(*Path("agent.env"), c.want + "/agent.env");
    }
  }
}

// The given value comes first, then the environment, then the file. An empty string at one stage
// falls through to the next, but a single blank counts as a value.
TEST_F(SettingsTest, ResolveOrder) {
  const Settings file{{"VARDEL_SERVER", "from-file"}};
  EXPECT_EQ(Resolve("from-flag", "VARDEL_SERVER", file), "from-flag");
  EXPECT_EQ(Resolve("", "VARDEL_SERVER", file), "from-file");
  ::setenv("VARDEL_SERVER", "", 1);  // set but empty counts as unset
  EXPECT_EQ(Resolve("", "VARDEL_SERVER", file), "from-file");
  ::setenv("VARDEL_SERVER", "from-env", 1);
  EXPECT_EQ(Resolve("", "VARDEL_SERVER", file), "from-env");
  EXPECT_EQ(Resolve(" ", "VARDEL_SERVER", file), " ");  // nothing is trimmed
  ::setenv("VARDEL_SERVER", " ", 1);
  EXPECT_EQ(Resolve("", "VARDEL_SERVER", file), " ");
  EXPECT_EQ(Resolve("", "VARDEL_TOKEN", {{"VARDEL_TOKEN", ""}}), "");
  EXPECT_EQ(Resolve("", "VARDEL_TOKEN", {}), "");
}

// An empty entry in the file reports kNone, just like a missing entry, so kFile implies a
// non-empty value.
TEST_F(SettingsTest, FindTellsWhereTheValueCameFrom) {
  struct Case {
    std::string given;
    std::optional<std::string> env;
    Settings file;
    Found want;
  };
  const Case cases[] = {
      {"f", "e", {{"VARDEL_TOKEN", "x"}}, {"f", Source::kGiven}},
      {"", "e", {{"VARDEL_TOKEN", "x"}}, {"e", Source::kEnvironment}},
      {"", "", {{"VARDEL_TOKEN", "x"}}, {"x", Source::kFile}},
      {"", std::nullopt, {{"VARDEL_TOKEN", ""}}, {"", Source::kNone}},
      {"", std::nullopt, {}, {"", Source::kNone}},
  };
  for (const auto& c : cases) {
    c.env ? ::setenv("VARDEL_TOKEN", c.env->c_str(), 1) : ::unsetenv("VARDEL_TOKEN");
    Found got = Find(c.given, "VARDEL_TOKEN", c.file);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.source, c.want.source) << c.want.value;
  }
}

// Load reports the file it read and its permission bits, for the warning
// about a token that others can read.
TEST_F(SettingsTest, LoadTellsThePathAndMode) {
  Loaded missing = Load("agent.env");
  EXPECT_EQ(missing.path, "");
  EXPECT_EQ(missing.mode, 0u);
  for (unsigned mode : {0600u, 0644u, 0640u, 0400u}) {
    WriteFile(dir.Sub("vardel/agent.env"), "VARDEL_TOKEN=t\n");
    // An explicit chmod gives the exact bits whatever the umask is.
    ASSERT_EQ(::chmod(dir.Sub("vardel/agent.env").c_str(), mode), 0);
    Loaded loaded = Load("agent.env");
    EXPECT_EQ(loaded.path, dir.Sub("vardel/agent.env"));
    // Only permission bits are expected: a regular file's st_mode of 0100644 must arrive as 0644.
    EXPECT_EQ(loaded.mode, mode);
    ::chmod(dir.Sub("vardel/agent.env").c_str(), 0600);
  }
}

// Credential has no error channel here: each failure, like an empty credential, comes back as an
// empty string.
TEST_F(SettingsTest, CredentialFromTheCredentialsDirectory) {
  TempDir creds;
  ::setenv("CREDENTIALS_DIRECTORY", creds.path().c_str(), 1);
  const std::string file = creds.Sub("VARDEL_TOKEN");
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"tok\n", "tok"},
      {"tok", "tok"},
      {"tok\n\n", "tok\n"},  // one LF is removed, no more
      {" tok \r\n", " tok \r"},  // nothing else is trimmed
      {"\n", ""},
      {"", ""},
      {std::string(kMaxLine, 't') + "\n", std::string(kMaxLine, 't')},
      {std::string(kMaxLine + 2, 't'), ""},  // too long to be a token
  };
  for (const auto& c : cases) {
    WriteFile(file, c.content);
    EXPECT_EQ(Credential("VARDEL_TOKEN"), c.want) << Quote(c.content.substr(0, 16));
  }

  // No credential at all: a missing file, a directory or a FIFO in the
  // file's place (read without waiting for a writer), no directory named.
  ::unlink(file.c_str());
  EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
  testutil::MakeDirs(file);
  EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
  ::rmdir(file.c_str());
  // Opening a FIFO for reading normally blocks until a writer appears, so losing the non-blocking
  // behaviour would hang this test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
  ::unlink(file.c_str());
  WriteFile(file, "tok\n");
  if (::geteuid() != 0) {  // root reads the file whatever its mode
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
    ::chmod(file.c_str(), 0600);
  }
  ::setenv("CREDENTIALS_DIRECTORY", "", 1);
  // The directory still holds a readable token at this point, so the empty result comes from the
  // variable alone.
  EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(Credential("VARDEL_TOKEN"), "");
}

// Empty elements are dropped and ".." cannot climb above the root. In a relative path an unmatched
// ".." is kept: in a/../.. the first cancels a and the second remains. A path that cancels out
// entirely becomes ".".
TEST(JoinPath, CleansLexically) {
  EXPECT_EQ(JoinPath({"/a", "..", "b"}), "/b");
  EXPECT_EQ(JoinPath({"/", "..", "b"}), "/b");
  EXPECT_EQ(JoinPath({"..", "a"}), "../a");
  EXPECT_EQ(JoinPath({"a/..", ".."}), "..");
  EXPECT_EQ(JoinPath({"", "a", ""}), "a");
  EXPECT_EQ(JoinPath({"a/b/../..", "."}), ".");
}

}  // namespace
}  // namespace vardel::clientconfig
