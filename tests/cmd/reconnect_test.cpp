// Which wake-ups and network changes cut which stream or pause short.
#include "cmd/vardel-agent/reconnect.h"

#include <gtest/gtest.h>

namespace vardel::cmd {
namespace {

using Kind = wakeup::Event::Kind;

TEST(CutShort, WhatEachEventCutsShort) {
  const wakeup::Event resumed{Kind::kResumed, ""};
  const wakeup::Event up{Kind::kNetworkUp, ""};
  const wakeup::Event own{Kind::kAddressRemoved, "10.9.0.2"};
  const wakeup::Event other{Kind::kAddressRemoved, "192.0.2.7"};
  const wakeup::Event link_local{Kind::kAddressRemoved, "fe80::1"};
  const struct {
    const char* name;
    Phase phase;
    wakeup::Event event;
    const char* local;  // the open stream's local address
    Reason want;        // kNone: nothing is cut short
  } cases[] = {
      {"wake-up, stream open", Phase::kStreaming, resumed, "10.9.0.2", Reason::kResumed},
      {"wake-up, connecting", Phase::kConnecting, resumed, "", Reason::kResumed},
      {"wake-up, pausing", Phase::kPausing, resumed, "", Reason::kResumed},
      {"new route, stream open", Phase::kStreaming, up, "10.9.0.2", Reason::kNone},
      {"new route, connecting", Phase::kConnecting, up, "", Reason::kNetworkChanged},
      {"new route, pausing", Phase::kPausing, up, "", Reason::kNetworkChanged},
      {"own address removed, stream open", Phase::kStreaming, own, "10.9.0.2", Reason::kNetworkChanged},
      {"own address with its zone", Phase::kStreaming, link_local, "fe80::1%eth0", Reason::kNetworkChanged},
      {"other address removed, stream open", Phase::kStreaming, other, "10.9.0.2", Reason::kNone},
      {"address removed, own address unknown", Phase::kStreaming, own, "", Reason::kNone},
      {"address removed, connecting", Phase::kConnecting, own, "", Reason::kNone},
      {"address removed, pausing", Phase::kPausing, own, "", Reason::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutShort(c.phase, c.event, c.local), c.want);
  }
}

}  // namespace
}  // namespace vardel::cmd
