// tests/wakeup/stub_logind.py on a bus, for the tests of the wake-up watcher
// and of the agent; see the script for its commands.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil/process.h"

namespace vardel::testutil {

class StubLogind {
 public:
  explicit StubLogind(const std::string& address)
      : p_({"/usr/bin/python3", VARDEL_SOURCE_DIR "/tests/wakeup/stub_logind.py", address}, {{"LANG", "C.UTF-8"}}) {
    const std::optional<std::string> ready = p_.NextLine(Process::kOut, std::chrono::seconds(15));
    if (!ready || ready->rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "stub_logind: " << ready.value_or("(nothing)") << "\n" << p_.Output(Process::kErr);
    }
  }
  // Carries out a command and returns the text of its "ok" answer.
  // `wait` waits for the answer, given a check whether it has come: the
  // default blocks; a test whose own event loop the stub waits for (a ping
  // of a watcher in this process) runs that loop meanwhile.
  using Waiter = std::function<void(const std::function<bool()>& answered)>;
  std::string Do(const std::string& command, const Waiter& wait = {}) {
    p_.WriteLine(command);
    std::optional<std::string> answer;
    if (wait) {
      wait([&] { return (answer = p_.NextLine(Process::kOut, std::chrono::milliseconds(0))).has_value(); });
    } else {
      answer = p_.NextLine(Process::kOut, std::chrono::seconds(30));
    }
    if (answer == "ok") return "";
    if (answer && answer->rfind("ok ", 0) == 0) return answer->substr(3);
    ADD_FAILURE() << "stub_logind: " << command << ": " << answer.value_or("(nothing)") << "\n"
                  << p_.Output(Process::kErr);
    return "";
  }
  // The unique name of the connection of process pid (by default this
  // one), once it has subscribed.
  std::string Watcher(pid_t pid = ::getpid(), const Waiter& wait = {}) {
    return Do("peer " + std::to_string(pid), wait);
  }

 private:
  Process p_;
};

}  // namespace vardel::testutil
