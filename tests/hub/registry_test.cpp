// The room registries: presence leases with an injected clock and the sweep, the
// live-document sessions and relays, and subscribers that never read.
#include "hub/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace zar::hub::registry_test {
namespace {

using namespace std::chrono_literals;
using TimePoint = PresenceRegistry::TimePoint;

template <class T>
std::string text(const T& v) {
  auto enc = json::Encode(v);
  return enc ? *enc : "(encode failed)";
}

// Everything waiting in the queue now.
template <class T>
std::vector<std::string> drain(base::BoundedQueue<T>& q) {
  std::vector<std::string> out;
  while (auto v = q.TryReceive()) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(*v);
    } else {
      out.push_back(text(*v));
    }
  }
  return out;
}

const std::string kP1(64, '1'), kD1(64, 'a'), kP2(64, '2'), kD2(64, 'b'), kP3(64, '3'), kD3(64, 'c');

TEST(HubPresence, SweepIntervalFollowsTheLease) {
  struct Case {
    std::chrono::milliseconds lease, want_lease, want_interval;
  };
  for (const Case& c : {Case{0ms, 60000ms, 10000ms}, Case{-5ms, 60000ms, 10000ms}, Case{60000ms, 60000ms, 10000ms},
                        Case{1200ms, 1200ms, 200ms}, Case{300ms, 300ms, 100ms}}) {
    auto reg = NewPresenceRegistry(c.lease);
    EXPECT_EQ(reg->Lease(), c.want_lease) << c.lease.count();
    EXPECT_EQ(reg->SweepInterval(), c.want_interval) << c.lease.count();
  }
}

TEST(HubPresence, LeaseEndsAtTheFirstSweepAfterIt) {
  const TimePoint t0 = std::chrono::steady_clock::now();
  std::atomic<TimePoint> now{t0};
  auto reg = NewPresenceRegistry(60s, [&] { return now.load(); });
  auto sub = reg->Subscribe("r");

  reg->Heartbeat("r", kP1, kD1, "  Ann ", " notes/a.note\n");
  const std::string ann =
      R"({"personKey":")" + kP1 + R"(","deviceKey":")" + kD1 + R"(","displayName":"Ann","activePath":"notes/a.note"})";
  EXPECT_EQ(drain(*sub.Queue),
            std::vector<std::string>{R"({"type":"presence","room":"r","participants":[)" + ann + "]}"});

  // Exactly one lease old: still present, and the sweep keeps it.
  now = t0 + 60s;
  ASSERT_TRUE(reg->Snapshot("r").has_value());
  EXPECT_EQ(reg->Snapshot("r")->size(), 1u);
  reg->sweepExpired();
  EXPECT_TRUE(drain(*sub.Queue).empty());

  // Older: no longer counted, though not swept yet (an empty list, not null)...
  now = t0 + 60s + 1ns;
  ASSERT_TRUE(reg->Snapshot("r").has_value());
  EXPECT_TRUE(reg->Snapshot("r")->empty());
  // ...and the next sweep removes it and tells the room.
  reg->sweepExpired();
  EXPECT_EQ(drain(*sub.Queue), std::vector<std::string>{R"({"type":"presence","room":"r","participants":null})"});
  EXPECT_FALSE(reg->Snapshot("r").has_value());
  reg->sweepExpired();
  EXPECT_TRUE(drain(*sub.Queue).empty());
  sub.Cancel();
}

TEST(HubPresence, LeavingBroadcastsTheWholeList) {
  auto reg = NewPresenceRegistry(60s);
  auto sub = reg->Subscribe("r");
  auto other_room = reg->Subscribe("s");
  reg->Heartbeat("r", kP1, kD1, "", "");
  reg->Heartbeat("r", kP2, kD2, "Bo", "");
  reg->Heartbeat("r", kP1, kD1, "", "x.note");  // replaces the first entry
  drain(*sub.Queue);
  EXPECT_EQ(reg->Snapshot("r")->size(), 2u);

  reg->Leave("r", kP3, kD3);  // no entry: nothing sent
  EXPECT_TRUE(drain(*sub.Queue).empty());
  reg->Leave("r", kP1, kD1);
  EXPECT_EQ(drain(*sub.Queue),
            std::vector<std::string>{R"({"type":"presence","room":"r","participants":[{"personKey":")" + kP2 +
                                     R"(","deviceKey":")" + kD2 + R"(","displayName":"Bo"}]})"});
  reg->Leave("r", kP2, kD2);
  EXPECT_EQ(drain(*sub.Queue), std::vector<std::string>{R"({"type":"presence","room":"r","participants":null})"});
  EXPECT_TRUE(drain(*other_room.Queue).empty());

  // A cancelled subscription is closed and hears nothing more.
  sub.Cancel();
  sub.Cancel();
  EXPECT_TRUE(sub.Queue->Closed());
  reg->Heartbeat("r", kP1, kD1, "", "");
  EXPECT_EQ(sub.Queue->Size(), 0u);
  other_room.Cancel();
}

// The registry's own task sweeps, on the real clock, without anyone calling it.
TEST(HubPresence, SweepTaskRunsByItself) {
  auto reg = NewPresenceRegistry(300ms);
  auto sub = reg->Subscribe("r");
  reg->Heartbeat("r", kP1, kD1, "", "");
  auto ctx = base::WithTimeout(base::Context::Background(), 10s);
  auto joined = sub.Queue->Receive(ctx.ctx);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Participants->size(), 1u);
  auto swept = sub.Queue->Receive(ctx.ctx);
  ASSERT_TRUE(swept.has_value());
  EXPECT_FALSE(swept->Participants.has_value());
  sub.Cancel();
}

TEST(HubLiveDoc, PathRules) {
  struct Case {
    std::string path, error;  // "" passes
  };
  for (const Case& c : std::vector<Case>{{"notes/a.note", ""},
                                         {"  notes/a.note \t", ""},
                                         {"a\\b.note", ""},
                                         {"\\abs.note", ""},
                                         {".zevarizov\\x", ""},
                                         {"", "path required"},
                                         {" \n ", "path required"},
                                         {"/a", "path must be relative"},
                                         {"/../a", "path must be relative"},
                                         {"a..b.note", "path cannot contain .."},
                                         {"a/../b", "path cannot contain .."},
                                         {".zevarizov", "path cannot name .zevarizov"},
                                         {"x/.zevarizov", "path cannot name .zevarizov"},
                                         {"notes.zevarizov/a", "path cannot name .zevarizov"},
                                         {"a/b.zevarizov", "path cannot name .zevarizov"},
                                         {" a/.zevarizov ", "path cannot name .zevarizov"}}) {
    auto st = validateLiveDocPath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.path;
      EXPECT_EQ(st.error().Message(), c.error) << c.path;
    }
  }
}

class HubLiveDocSessions : public ::testing::Test {
 protected:
  std::shared_ptr<OutboundQueue> queue() { return std::make_shared<OutboundQueue>(16); }
  std::string event(const std::string& type, const std::string& path, const std::string& person,
                    const std::string& device) {
    return R"({"type":")" + type + R"(","room":"r","path":")" + path + R"(","personKey":")" + person +
           R"(","deviceKey":")" + device + R"("})";
  }
  LiveDocRegistry reg_;
};

TEST_F(HubLiveDocSessions, JoinLeaveAndRelay) {
  auto q1 = queue(), q2 = queue(), q3 = queue();
  ASSERT_TRUE(reg_.Join("r", "a.note", kP1, kD1, 1, q1).has_value());
  ASSERT_TRUE(reg_.Join("r", "a.note", kP2, kD2, 2, q2).has_value());
  EXPECT_TRUE(drain(*q2).empty());  // the joiner is not told of itself
  EXPECT_EQ(drain(*q1), std::vector<std::string>{event("livedoc_join", "a.note", kP2, kD2)});

  // A second join by the same connection keeps one listener and tells the others again.
  ASSERT_TRUE(reg_.Join("r", "a.note", kP2, kD2, 2, q2).has_value());
  EXPECT_EQ(drain(*q1), std::vector<std::string>{event("livedoc_join", "a.note", kP2, kD2)});
  ASSERT_TRUE(reg_.RelayCursor("r", "a.note", kP1, kD1, 3, 7, 1).has_value());
  EXPECT_EQ(drain(*q2),
            std::vector<std::string>{R"({"type":"livedoc_cursor","room":"r","path":"a.note","personKey":")" + kP1 +
                                     R"(","deviceKey":")" + kD1 + R"(","anchor":3,"head":7})"});
  ASSERT_TRUE(reg_.RelaySelection("r", "a.note", kP2, kD2, 1, 2, 2).has_value());
  auto sel = drain(*q1);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_NE(sel[0].find(R"("type":"livedoc_selection")"), std::string::npos);

  // Relays need the connection joined to that path in that room.
  struct Refusal {
    Status st;
    std::string want;
  };
  for (const Refusal& r :
       {Refusal{reg_.RelaySync("r", "a.note", kP3, kD3, "AAAA", 3), "join livedoc session before sync"},
        Refusal{reg_.RelaySync("s", "a.note", kP1, kD1, "AAAA", 1), "join livedoc session before sync"},
        Refusal{reg_.RelayCursor("r", "b.note", kP1, kD1, 0, 0, 1), "join livedoc session before cursor"},
        Refusal{reg_.RelaySelection("r", "b.note", kP1, kD1, 0, 0, 1), "join livedoc session before selection"},
        Refusal{reg_.RelayCursor("r", "/a.note", kP1, kD1, 0, 0, 1), "path must be relative"},
        Refusal{reg_.Join("r", "x/.zevarizov", kP3, kD3, 3, q3), "path cannot name .zevarizov"}}) {
    ASSERT_FALSE(r.st.has_value()) << r.want;
    EXPECT_EQ(r.st.error().Message(), r.want);
  }
  EXPECT_TRUE(drain(*q1).empty());
  EXPECT_TRUE(drain(*q2).empty());

  // A leave from a connection that never joined still tells the joined ones, with its keys.
  reg_.LeavePath("r", "a.note", kP3, kD3, 3);
  EXPECT_EQ(drain(*q1), std::vector<std::string>{event("livedoc_leave", "a.note", kP3, kD3)});
  EXPECT_EQ(drain(*q2), std::vector<std::string>{event("livedoc_leave", "a.note", kP3, kD3)});
  EXPECT_TRUE(reg_.hasListener("r", "a.note", 1));
  reg_.LeavePath("r", "nothing.note", kP3, kD3, 3);  // no session: nothing happens

  // Leaving a connection leaves every path it joined; the last leave ends the session.
  ASSERT_TRUE(reg_.Join("r", "b.note", kP1, kD1, 1, q1).has_value());
  reg_.LeaveConnection("r", kP1, kD1, 1);
  EXPECT_EQ(drain(*q2), std::vector<std::string>{event("livedoc_leave", "a.note", kP1, kD1)});
  EXPECT_FALSE(reg_.hasListener("r", "a.note", 1));
  EXPECT_FALSE(reg_.hasListener("r", "b.note", 1));
  reg_.LeavePath("r", "a.note", kP2, kD2, 2);
  reg_.LeavePath("r", "a.note", kP3, kD3, 3);  // the session is gone now
  EXPECT_TRUE(drain(*q1).empty());
  EXPECT_TRUE(drain(*q2).empty());
}

TEST_F(HubLiveDocSessions, SyncPayloads) {
  auto q1 = queue(), q2 = queue();
  ASSERT_TRUE(reg_.Join("r", "a.note", kP1, kD1, 1, q1).has_value());
  ASSERT_TRUE(reg_.Join("r", "a.note", kP2, kD2, 2, q2).has_value());
  drain(*q1);
  struct Case {
    std::string payload, error;
  };
  for (const Case& c : std::vector<Case>{{std::string(65536, 'A'), ""},
                                         {"QUJD", ""},
                                         {std::string(65537, 'A'), "livedoc_sync payload exceeds 65536 bytes"},
                                         {std::string(65540, 'A'), "livedoc_sync payload exceeds 65536 bytes"},
                                         {"QUJ", "livedoc_sync payload must be base64"},
                                         {"QUJDRA", "livedoc_sync payload must be base64"},
                                         {"!!!!", "livedoc_sync payload must be base64"},
                                         {"QU=D", "livedoc_sync payload must be base64"}}) {
    auto st = reg_.RelaySync("r", "a.note", kP1, kD1, c.payload, 1);
    auto got = drain(*q2);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], R"({"type":"livedoc_sync","room":"r","path":"a.note","personKey":")" + kP1 +
                            R"(","deviceKey":")" + kD1 + R"(","payload":")" + c.payload + "\"}");
    } else {
      ASSERT_FALSE(st.has_value()) << c.payload.size();
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(drain(*q1).empty());  // never echoed to the sender
  }
}

// A subscriber that never reads keeps what fits and misses the rest; the others get
// everything, and no offer waits.
TEST(HubQueues, FullQueuesDropForTheirSubscriberOnly) {
  Notifier notifier;
  auto stalled = notifier.Subscribe("r");
  auto reading = notifier.Subscribe("r");
  int64_t heard = 0, last = 0;
  for (int64_t rev = 1; rev <= 1000; ++rev) {
    notifier.Publish("r", rev);
    while (auto ev = reading.Queue->TryReceive()) {
      ++heard;
      last = ev->Revision;
    }
  }
  EXPECT_EQ(heard, 1000);
  EXPECT_EQ(last, 1000);
  ASSERT_EQ(stalled.Queue->Size(), Notifier::kQueueCapacity);
  EXPECT_EQ(stalled.Queue->TryReceive()->Revision, 1);
  stalled.Cancel();
  reading.Cancel();

  auto presence = NewPresenceRegistry(60s);
  auto idle = presence->Subscribe("r");
  for (int i = 0; i < 1000; ++i) presence->Heartbeat("r", kP1, kD1, std::to_string(i), "");
  EXPECT_EQ(idle.Queue->Size(), PresenceRegistry::kQueueCapacity);
  EXPECT_EQ(idle.Queue->TryReceive()->Participants->at(0).DisplayName, "0");
  idle.Cancel();

  LiveDocRegistry livedoc;
  auto full = std::make_shared<OutboundQueue>(16);
  auto sender = std::make_shared<OutboundQueue>(16);
  auto listener = std::make_shared<OutboundQueue>(16);
  ASSERT_TRUE(livedoc.Join("r", "a.note", kP1, kD1, 1, sender).has_value());
  ASSERT_TRUE(livedoc.Join("r", "a.note", kP2, kD2, 2, full).has_value());
  ASSERT_TRUE(livedoc.Join("r", "a.note", kP3, kD3, 3, listener).has_value());
  drain(*listener);
  size_t relayed = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(livedoc.RelayCursor("r", "a.note", kP1, kD1, i, i, 1).has_value());
    relayed += drain(*listener).size();
  }
  EXPECT_EQ(relayed, 1000u);
  EXPECT_EQ(full->Size(), 16u);
}

}  // namespace
}  // namespace zar::hub::registry_test
