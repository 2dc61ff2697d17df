/*
 * Gives tests a scratch directory, small file helpers and a blocking program run. A TempDir makes
 * its directory on construction, throwing if it cannot, and deletes the tree on destruction,
 * ignoring errors. Run hands the command to a Process, waits with a limit of one hour and only
 * then collects both output streams.
 */
#include "tests/testutil/testutil.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/testutil/process.h"

namespace vardel::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vardel-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go to ec because a destructor must not throw. The iterator enters a directory on
  // increment, so the chmod before it lets a locked directory be opened.
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options, const std::string& argv0) {
  std::vector<std::string> argv{argv0.empty() ? program : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, options.env, program);
  p.CloseStdin();
  RunResult result;
  // -1 stands for a wait that gave no status.
  result.exit_status = p.Wait(std::chrono::hours(1)).value_or(-1);
  result.out = p.Output(Process::kOut);
  result.err = p.Output(Process::kErr);
  return result;
}

}  // namespace vardel::testutil
