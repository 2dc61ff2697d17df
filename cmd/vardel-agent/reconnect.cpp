#include "cmd/vardel-agent/reconnect.h"

namespace vardel::cmd {

Reason CutShort(Phase phase, const wakeup::Event& e, std::string_view local) {
  using Kind = wakeup::Event::Kind;
  const Reason why = e.kind == Kind::kResumed ? Reason::kResumed : Reason::kNetworkChanged;
  switch (phase) {
    case Phase::kConnecting:
      // An attempt still under way began on the network as it was: a new
      // route or address ends it; a removed one concerns no connection yet.
      return e.kind == Kind::kAddressRemoved ? Reason::kNone : why;
    case Phase::kStreaming: {
      // An open stream that works needs no new route; one that does not is
      // found out by keep-alive, or by the removal of its own address.
      if (e.kind == Kind::kNetworkUp) return Reason::kNone;
      if (e.kind == Kind::kAddressRemoved) {
        local = local.substr(0, local.find('%'));
        if (local.empty() || e.address != local) return Reason::kNone;
      }
      return why;
    }
    case Phase::kPausing:
      return e.kind == Kind::kAddressRemoved ? Reason::kNone : why;
  }
  return Reason::kNone;
}

}  // namespace vardel::cmd
