// Helpers shared by the tests: temporary directories, files, and running a
// program to completion with its output captured.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vardel::testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  // The child's whole environment; nothing of the test's own environment is
  // passed on unless listed here.
  std::map<std::string, std::string> env;
};

// Runs program (a path) with argv[0] set to argv0 and the given arguments,
// waits for it and returns its exit status and output.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {}, const std::string& argv0 = "");

}  // namespace vardel::testutil
