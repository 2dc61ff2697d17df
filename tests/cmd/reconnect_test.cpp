// Which wake-ups and network changes cut which stream or pause short.
#include "cmd/vardel-agent/reconnect.h"

#include <gtest/gtest.h>

namespace vardel::cmd {
namespace {

using Kind = wakeup::Event::Kind;
using Reason = EarlyReconnect::Reason;

enum class Phase { kConnecting, kStreaming, kPausing, kBetween };

// The context of the phase (none between a stream and its pause), after
// the event; and why the phase ended early, as Take says.
std::pair<bool, Reason> After(Phase phase, const wakeup::Event& e) {
  EarlyReconnect early;
  Context ctx;
  switch (phase) {
    case Phase::kConnecting:
      ctx = early.Streaming(Context::Background());
      break;
    case Phase::kStreaming:
      ctx = early.Streaming(Context::Background());
      early.Connected("10.9.0.2");
      break;
    case Phase::kPausing:
      ctx = early.Pausing(Context::Background());
      break;
    case Phase::kBetween:
      (void)early.Take();  // a stream has just ended
      break;
  }
  early.On(e);
  if (phase == Phase::kBetween) ctx = early.Pausing(Context::Background());  // the pause that follows
  return {ctx.Cancelled(), early.Take()};
}

TEST(EarlyReconnect, WhatEachEventCutsShort) {
  const wakeup::Event resumed{Kind::kResumed, ""};
  const wakeup::Event up{Kind::kNetworkUp, ""};
  const wakeup::Event own{Kind::kAddressRemoved, "10.9.0.2"};
  const wakeup::Event other{Kind::kAddressRemoved, "192.0.2.7"};
  const struct {
    const char* name;
    Phase phase;
    wakeup::Event event;
    Reason want;  // kNone: nothing is cut short
  } cases[] = {
      {"wake-up, stream open", Phase::kStreaming, resumed, Reason::kResumed},
      {"wake-up, connecting", Phase::kConnecting, resumed, Reason::kResumed},
      {"wake-up, pausing", Phase::kPausing, resumed, Reason::kResumed},
      {"wake-up, between stream and pause", Phase::kBetween, resumed, Reason::kResumed},
      {"new route, stream open", Phase::kStreaming, up, Reason::kNone},
      {"new route, connecting", Phase::kConnecting, up, Reason::kNetworkChanged},
      {"new route, pausing", Phase::kPausing, up, Reason::kNetworkChanged},
      {"new route, between stream and pause", Phase::kBetween, up, Reason::kNetworkChanged},
      {"own address removed, stream open", Phase::kStreaming, own, Reason::kNetworkChanged},
      {"other address removed, stream open", Phase::kStreaming, other, Reason::kNone},
      {"address removed, connecting", Phase::kConnecting, own, Reason::kNone},
      {"address removed, pausing", Phase::kPausing, own, Reason::kNone},
      {"address removed, between stream and pause", Phase::kBetween, own, Reason::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cancelled, why] = After(c.phase, c.event);
    EXPECT_EQ(cancelled, c.want != Reason::kNone);
    EXPECT_EQ(why, c.want);
  }
}

// An event between two phases counts for the pause that follows, never for
// the stream after it, and the first event of a phase is the one that
// counts.
TEST(EarlyReconnect, EachPhaseStartsAfreshAndTheFirstEventCounts) {
  EarlyReconnect early;
  (void)early.Take();
  early.On({Kind::kResumed, ""});
  const Context stream = early.Streaming(Context::Background());
  EXPECT_FALSE(stream.Cancelled());
  early.Connected("fe80::1%eth0");
  early.On({Kind::kAddressRemoved, "fe80::1"});  // named without its zone
  early.On({Kind::kResumed, ""});
  EXPECT_TRUE(stream.Cancelled());
  EXPECT_EQ(early.Take(), Reason::kNetworkChanged);
  EXPECT_EQ(early.Take(), Reason::kNone);
}

}  // namespace
}  // namespace vardel::cmd
