#include "cmd/vardel-agent/startup.h"

namespace vardel::cmd {

Error startUp(const Context&, const std::string&, const std::string&, const std::string&) {
  // The connection to the server and the desktop is not part of this build
  // yet; refuse rather than pretend to run.
  return Error::New("this build of vardel-agent cannot connect to a server yet");
}

}  // namespace vardel::cmd
