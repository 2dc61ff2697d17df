#include "cmd/vardel-agent/reconnect.h"

#include <utility>

namespace vardel::cmd {

Context EarlyReconnect::begin(const Context& parent, Phase phase) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    phase_ = phase;
    cancel_ = cancel;
    connected_ = false;
    local_.clear();
    // A wake-up or a network change between two phases: a new stream is
    // opened after it anyway, but a pause must not begin.
    cut = phase == Phase::kPausing && why_ != Reason::kNone;
    if (phase == Phase::kStreaming) why_ = Reason::kNone;
  }
  if (cut) cancel.Cancel();
  return ctx;
}

Context EarlyReconnect::Streaming(const Context& parent) { return begin(parent, Phase::kStreaming); }

Context EarlyReconnect::Pausing(const Context& parent) { return begin(parent, Phase::kPausing); }

void EarlyReconnect::Connected(std::string local_address) {
  // An IPv6 address may come with its zone ("fe80::1%eth0"); the kernel
  // names a removed address without it.
  if (const auto zone = local_address.find('%'); zone != std::string::npos) local_address.resize(zone);
  std::lock_guard lock(mu_);
  connected_ = true;
  local_ = std::move(local_address);
}

EarlyReconnect::Reason EarlyReconnect::Take() {
  std::lock_guard lock(mu_);
  phase_ = Phase::kNone;
  return std::exchange(why_, Reason::kNone);
}

void EarlyReconnect::On(const wakeup::Event& e) {
  using Kind = wakeup::Event::Kind;
  Canceller cancel;
  {
    std::lock_guard lock(mu_);
    if (why_ != Reason::kNone) return;  // already cut short
    const Reason why = e.kind == Kind::kResumed ? Reason::kResumed : Reason::kNetworkChanged;
    switch (phase_) {
      case Phase::kNone:
        // Between a stream and the pause after it: the pause is cut short
        // as it begins. Removed addresses concern no connection here.
        if (e.kind != Kind::kAddressRemoved) why_ = why;
        return;
      case Phase::kStreaming:
        if (!connected_) {
          // An attempt to connect still under way began on the network as
          // it was: a new route or address ends it.
          if (e.kind == Kind::kAddressRemoved) return;
        } else {
          // An open stream that works needs no new route; one that does
          // not is found out by keep-alive, or by the removal of its own
          // address.
          if (e.kind == Kind::kNetworkUp) return;
          if (e.kind == Kind::kAddressRemoved && (local_.empty() || e.address != local_)) return;
        }
        break;
      case Phase::kPausing:
        if (e.kind == Kind::kAddressRemoved) return;
        break;
    }
    why_ = why;
    cancel = cancel_;
  }
  // Outside the lock: cancelling wakes whatever the stream or pause waits in.
  cancel.Cancel();
}

}  // namespace vardel::cmd
