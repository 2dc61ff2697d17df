// A child process for end-to-end tests: its stdin can be written, and a
// thread of its own collects its stdout and stderr line by line, so that a
// test can wait for a line with a time limit instead of blocking for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel::testutil {

class Process {
 public:
  enum Stream { kOut = 0, kErr = 1 };
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (a path), or `program` when given, with the arguments
  // argv and exactly the given environment.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& program = "");
  // Kills the process if it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void WriteLine(const std::string& line);
  void CloseStdin();
  void Signal(int sig);

  // The next line of the stream that this method has not returned yet,
  // without its LF; nullopt when none comes within the timeout or the
  // stream ended.
  std::optional<std::string> NextLine(Stream which, std::chrono::milliseconds timeout);
  // The first line not yet returned by NextLine/WaitLine that satisfies
  // `match`; lines before it are passed over.
  std::optional<std::string> WaitLine(Stream which, const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout);
  // Every line of the stream so far.
  std::vector<std::string> Lines(Stream which);
  // Everything the stream carried so far, byte for byte.
  std::string Output(Stream which);

  // Waits for the process to end: its exit status, or 128 + the signal that
  // ended it; nullopt when it still runs after the timeout. Once it has
  // ended, its output is collected before this returns (unless something it
  // started keeps the pipes open).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void Collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread collector_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_[2];
  std::string raw_[2];
  std::size_t cursor_[2] = {0, 0};
  bool ended_[2] = {false, false};
  std::optional<int> status_;
};

}  // namespace vardel::testutil
