// Reads arbitrary bytes as a settings file. Every stored key must be
// non-empty and free of line ends, and reading must never fail except for an
// over-long line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/clientconfig/clientconfig.h"

namespace {

std::string SettingsDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vardel-fuzz-settings-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    ::mkdir((d + "/vardel").c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = SettingsDir() + "/vardel/agent.env";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  vardel::clientconfig::Loaded loaded = vardel::clientconfig::Load("agent.env");
  if (loaded.error && loaded.error.Message().find("is longer than 65535 bytes") == std::string::npos) std::abort();
  for (const auto& [key, value] : loaded.settings) {
    if (key.empty() || key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
