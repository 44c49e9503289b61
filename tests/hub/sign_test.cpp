#include "hub/sign.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/strings.h"
#include "hub/records.h"
#include "hub/store.h"
#include "hub_fixture.h"

namespace zar::hub {
namespace {

using namespace std::chrono_literals;
using testing::Exec;
using testing::QueryInt;
using testing::RawDB;

constexpr int64_t kNow = 1'800'000'000;

struct Identity {
  base::Ed25519KeyPair person, device;
  std::string PersonHex() const { return base::HexEncode(person.PublicKey); }
  std::string DeviceHex() const { return base::HexEncode(device.PublicKey); }
};

Identity newIdentity() {
  auto p = base::NewEd25519KeyPair();
  auto d = base::NewEd25519KeyPair();
  EXPECT_TRUE(p.has_value() && d.has_value());
  return {p ? *p : base::Ed25519KeyPair{}, d ? *d : base::Ed25519KeyPair{}};
}

// A body source over bytes, as the gate's copy of a received request has.
std::function<Result<size_t>(char*, size_t)> bodyOf(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  return [data, at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, data->size() - at);
    std::copy_n(data->data() + at, k, buf);
    at += k;
    return k;
  };
}

// Everything left in the request's body; "(none)" for a request without one.
std::string drain(const Request& req) {
  if (!req.Body) return "(none)";
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = req.Body(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Request newRequest(std::string method, std::string path, std::string query = {}) {
  Request r;
  r.Method = std::move(method);
  r.RawPath = std::move(path);
  r.RawQuery = std::move(query);
  return r;
}

// Signs the request as it stands now, with the headers the scheme sets left as they are:
// for requests that change a signed header on purpose and must still carry valid
// signatures over it.
void resign(Request& req, std::string_view body, const Identity& id) {
  auto msg = RequestMessage(req, body);
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  auto ps = base::SignEd25519(id.person.PrivateKey, *msg);
  auto ds = base::SignEd25519(id.device.PrivateKey, *msg);
  ASSERT_TRUE(ps.has_value() && ds.has_value());
  req.SetHeader("X-Zar-Hub-Person-Signature", base::HexEncode(*ps));
  req.SetHeader("X-Zar-Hub-Device-Signature", base::HexEncode(*ds));
}

class HubSign : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(tmp_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    store_->SetClock([] { return kNow; });
    auto audience = store_->HubAudience();
    ASSERT_TRUE(audience.has_value()) << audience.error().Message();
    audience_ = *audience;
    alice_ = newIdentity();
  }

  // A request signed by alice for this hub at kNow, body set as the gate would see it.
  Request signedRequest(std::string body = {}, std::string room = "room1") {
    Request r = newRequest("PUT", "/hub/v1/rooms/room1/blobs/x%20y", "part=1");
    if (!room.empty()) r.SetHeader("X-Zar-Multiplayer-Room", room);
    r.SetHeader("Content-Type", "application/octet-stream");
    EXPECT_TRUE(SignRequest(r, body, audience_, alice_.person.PrivateKey, alice_.device.PrivateKey).has_value());
    r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow));
    resign(r, body, alice_);
    if (!body.empty()) r.Body = bodyOf(body);
    return r;
  }

  int64_t nonceRows() {
    auto db = RawDB(tmp_.Path());
    return QueryInt(db, "SELECT COUNT(*) FROM auth_nonces");
  }

  zar::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::string audience_;
  Identity alice_;
};

TEST_F(HubSign, TheMessageIsThirteenLinesBothSidesBuildAlike) {
  Request r = newRequest("GET", "", "");
  auto msg = RequestMessage(r, "");
  ASSERT_TRUE(msg.has_value());
  // Absent headers are empty lines; an empty path is "/"; no body is the empty digest.
  EXPECT_EQ(*msg, std::string(HubAuthScheme) + "\n\nGET\n/\n\n\n\n\n\n\n\n\n" + base::Sha256Hex("") + "\n");

  Request s = signedRequest();
  msg = RequestMessage(s, "");
  ASSERT_TRUE(msg.has_value());
  auto lines = base::Split(*msg, "\n");
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "zar-hub-ed25519-v1");
  EXPECT_EQ(lines[1], audience_);
  EXPECT_EQ(lines[2], "PUT");
  EXPECT_EQ(lines[3], "/hub/v1/rooms/room1/blobs/x%20y?part=1");
  EXPECT_EQ(lines[4], "zar.multiplayer.hub/v1");
  EXPECT_EQ(lines[5], alice_.PersonHex());
  EXPECT_EQ(lines[6], alice_.DeviceHex());
  EXPECT_EQ(lines[7], "room1");
  EXPECT_EQ(lines[8], std::to_string(kNow));
  EXPECT_EQ(lines[9].size(), 64u);
  EXPECT_EQ(lines[10], "application/octet-stream");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], base::Sha256Hex(""));
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(s.Header("x-zar-hub-auth"), HubAuthScheme);
  EXPECT_EQ(s.HeaderCount("X-Zar-Hub-Nonce"), 1u);
}

TEST_F(HubSign, VerifyRequestAcceptsAndRefuses) {
  const Identity other = newIdentity();
  struct Case {
    const char* name;
    // Changes the signed request before it is verified.
    std::function<void(Request&)> change;
    std::string want;  // "" passes
  } cases[] = {
      {"as signed", [](Request&) {}, ""},
      {"300 s behind",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow - 300));
         resign(r, "", alice_);
       },
       ""},
      {"300 s ahead",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow + 300));
         resign(r, "", alice_);
       },
       ""},
      {"301 s behind",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow - 301));
         resign(r, "", alice_);
       },
       "request expired; check the client and Hub clocks"},
      {"301 s ahead",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow + 301));
         resign(r, "", alice_);
       },
       "request expired; check the client and Hub clocks"},
      {"timestamp not a number",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow) + "s");
         resign(r, "", alice_);
       },
       "request expired; check the client and Hub clocks"},
      {"upper-case person key",
       [](Request& r) {
         r.SetHeader("X-Zar-Multiplayer-Person", upper(std::string(r.Header("X-Zar-Multiplayer-Person"))));
       },
       "invalid authentication encoding"},
      {"upper-case signature",
       [](Request& r) {
         r.SetHeader("X-Zar-Hub-Device-Signature", upper(std::string(r.Header("X-Zar-Hub-Device-Signature"))));
       },
       "invalid authentication encoding"},
      {"short nonce", [](Request& r) { r.SetHeader("X-Zar-Hub-Nonce", "abcd"); }, "invalid authentication encoding"},
      {"two Content-Type headers",
       [](Request& r) { r.Headers.emplace_back("content-type", "application/octet-stream"); },
       "duplicate authentication header"},
      {"query added after signing", [](Request& r) { r.RawQuery += "&more=1"; }, "invalid request signature"},
      {"Content-Range added after signing", [](Request& r) { r.SetHeader("Content-Range", "bytes 0-0/1"); },
       "invalid request signature"},
      {"method changed", [](Request& r) { r.Method = "POST"; }, "invalid request signature"},
      {"body added after signing", [](Request& r) { r.Body = bodyOf("x"); }, "invalid request signature"},
      {"signed by other keys than it names", [&](Request& r) { resign(r, "", other); }, "invalid request signature"},
      {"no scheme header",
       [](Request& r) { std::erase_if(r.Headers, [](auto& h) { return h.first == "X-Zar-Hub-Auth"; }); },
       "signed requests are required; upgrade ZAR and the Hub together"},
      {"another scheme", [](Request& r) { r.SetHeader("X-Zar-Hub-Auth", "zar-hub-ed25519-v0"); },
       "signed requests are required; upgrade ZAR and the Hub together"},
      {"another audience",
       [&](Request& r) {
         r.SetHeader("X-Zar-Hub-Audience", std::string(32, '0'));
         resign(r, "", alice_);
       },
       "Hub identity changed; reconnect to the selected Hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = signedRequest();
    c.change(r);
    const int64_t rows = nonceRows();
    auto v = store_->VerifyRequest(r);
    if (c.want.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(nonceRows(), rows + 1);
      auto creds = CredentialsFromRequest(*v);
      ASSERT_TRUE(creds.has_value());
      EXPECT_EQ(creds->PersonKey, alice_.PersonHex());
      EXPECT_EQ(creds->DeviceKey, alice_.DeviceHex());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.want);
      EXPECT_EQ(nonceRows(), rows);
    }
  }
}

TEST_F(HubSign, BodiesUpToSixteenMiBReachTheHandlerWhole) {
  const size_t limit = 16u << 20;
  std::string big(limit, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  Request r = signedRequest(big);
  auto v = store_->VerifyRequest(r);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(drain(*v) == big);

  // One byte more is refused before the signature is even looked at.
  Request over = signedRequest(big + "x");
  auto refused = store_->VerifyRequest(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "request body exceeds 16 MiB");

  // No body is the digest of empty input, and no body again afterwards.
  Request none = signedRequest();
  auto empty = store_->VerifyRequest(none);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(drain(*empty), "(none)");
  // An empty body that was sent counts as none.
  Request sent_empty = signedRequest();
  sent_empty.Body = bodyOf("");
  auto v2 = store_->VerifyRequest(sent_empty);
  ASSERT_TRUE(v2.has_value()) << v2.error().Message();
  EXPECT_EQ(drain(*v2), "(none)");
}

TEST_F(HubSign, BodyReadErrorsPassThrough) {
  Request r = signedRequest("abc");
  r.Body = [](char*, size_t) -> Result<size_t> { return Fail("client went away"); };
  auto v = store_->VerifyRequest(r);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "client went away");
}

TEST_F(HubSign, SigningRefusesBadKeysAndFields) {
  Request r = newRequest("GET", "/hub/v1/rooms");
  auto st = SignRequest(r, "", audience_, alice_.person.PrivateKey.substr(0, 32), alice_.device.PrivateKey);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "identity private keys are required");
  EXPECT_TRUE(r.Headers.empty());

  for (size_t len : {size_t{8192}, size_t{8193}}) {
    SCOPED_TRACE(len);
    Request h = newRequest("PUT", "/hub/v1/x");
    h.SetHeader("Content-Type", std::string(len, 't'));
    auto signed_ = SignRequest(h, "", audience_, alice_.person.PrivateKey, alice_.device.PrivateKey);
    if (len == 8192) {
      ASSERT_TRUE(signed_.has_value()) << signed_.error().Message();
      store_->SetClock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      });
      auto v = store_->VerifyRequest(h);
      EXPECT_TRUE(v.has_value()) << v.error().Message();
      store_->SetClock([] { return kNow; });
    } else {
      ASSERT_FALSE(signed_.has_value());
      EXPECT_EQ(signed_.error().Message(), "invalid signed request field");
    }
  }
  for (const char* bad : {"a\nb", "a\rb"}) {
    Request h = newRequest("GET", "/x");
    h.SetHeader("X-Zar-Multiplayer-Room", bad);
    auto msg = RequestMessage(h, "");
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Message(), "invalid signed request field");
  }
  Request nul = newRequest("GET", std::string("/a\0b", 4));
  EXPECT_FALSE(RequestMessage(nul, "").has_value());
}

TEST_F(HubSign, RoomAndCredentials) {
  Request unverified = signedRequest();
  auto none = CredentialsFromRequest(unverified);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "verified identity required");
  auto room = RoomFromRequest(unverified);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(*room, "room1");

  // No room header still verifies; the routes that need one refuse it themselves.
  auto v = store_->VerifyRequest(signedRequest({}, ""));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  auto missing = RoomFromRequest(*v);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "room header required");

  Request blank = newRequest("GET", "/");
  blank.SetHeader("X-Zar-Multiplayer-Room", "  ");
  EXPECT_FALSE(RoomFromRequest(blank).has_value());

  Changeset cs;
  cs.AuthorPerson = " pk\t";
  cs.AuthorDevice = "\ndk ";
  Credentials c = credentialsFromChangeset(cs);
  EXPECT_EQ(c.PersonKey, "pk");
  EXPECT_EQ(c.DeviceKey, "dk");
}

TEST_F(HubSign, ANonceServesEachDeviceOnce) {
  Request r = signedRequest();
  ASSERT_TRUE(store_->VerifyRequest(r).has_value());
  auto again = store_->VerifyRequest(r);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "request replay rejected");

  // The same nonce from the person's second device is that device's own.
  auto second = base::NewEd25519KeyPair();
  ASSERT_TRUE(second.has_value());
  Identity laptop{alice_.person, *second};
  Request other = r;
  other.SetHeader("X-Zar-Multiplayer-Device", laptop.DeviceHex());
  resign(other, "", laptop);
  auto v = store_->VerifyRequest(other);
  EXPECT_TRUE(v.has_value()) << v.error().Message();

  // Once the window has passed the row is cleaned up, and the request is stale anyway.
  store_->SetClock([] { return kNow + 301; });
  Request fresh = signedRequest();
  fresh.SetHeader("X-Zar-Hub-Timestamp", std::to_string(kNow + 301));
  resign(fresh, "", alice_);
  ASSERT_TRUE(store_->VerifyRequest(fresh).has_value());
  EXPECT_EQ(nonceRows(), 1);
}

TEST_F(HubSign, OfTwoIdenticalRequestsAtOnceExactlyOnePasses) {
  for (int round = 0; round < 10; ++round) {
    Request r = signedRequest();
    std::atomic<int> passed{0}, replays{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        auto v = store_->VerifyRequest(r);
        if (v) {
          ++passed;
        } else if (v.error().Message() == "request replay rejected") {
          ++replays;
        }
      });
    }
    threads.clear();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(replays.load(), 1);
  }
}

// The nonces of requests that arrive while the log is being flushed are written beside
// that flush, not after it; each request is answered only by a flush that began after
// its nonce was written, and a failed flush fails just the requests it was to cover.
TEST_F(HubSign, NoncesWriteBesideAFlushAndWaitForOneOfTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  int flushes = 0;
  bool release = false;
  store_->SetLogFlushForTest([&]() -> Status {
    std::unique_lock lock(mu);
    const int n = ++flushes;
    cv.notify_all();
    if (n > 1) return {};
    cv.wait(lock, [&] { return release; });
    return Fail("sync hub.sqlite-wal: input/output error");
  });
  auto waitFor = [&](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  };

  Request first = signedRequest();
  Request second = signedRequest();
  std::atomic<bool> first_done{false}, second_done{false};
  Result<Request> first_result = Fail("not run"), second_result = Fail("not run");
  std::jthread a([&] {
    first_result = store_->VerifyRequest(first);
    first_done = true;
  });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return flushes == 1;
  }));
  std::jthread b([&] {
    second_result = store_->VerifyRequest(second);
    second_done = true;
  });
  ASSERT_TRUE(waitFor([&] { return nonceRows() == 2; })) << "the second nonce waited for the first flush";
  EXPECT_FALSE(first_done.load());
  EXPECT_FALSE(second_done.load()) << "answered before any flush covered its nonce";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_FALSE(first_result.has_value());
  EXPECT_EQ(first_result.error().Message(), "sync hub.sqlite-wal: input/output error");
  EXPECT_TRUE(second_result.has_value()) << second_result.error().Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(flushes, 2);
}

// Many requests at once, through the real flush of the log: every one is answered, and
// each nonce is kept.
TEST_F(HubSign, ManyRequestsAtOnceAreAllAnswered) {
  constexpr int kThreads = 16, kEach = 8;
  std::vector<Request> requests;
  for (int i = 0; i < kThreads * kEach; ++i) requests.push_back(signedRequest());
  std::atomic<int> passed{0};
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto v = store_->VerifyRequest(requests[t * kEach + i]);
          if (v) {
            ++passed;
          } else {
            errors[t] = v.error().Message();
          }
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), kThreads * kEach) << errors[0];
  EXPECT_EQ(nonceRows(), kThreads * kEach);
  for (const Request& r : requests) {
    auto again = store_->VerifyRequest(r);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), "request replay rejected");
  }
}

class HubAuthorize : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(tmp_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    auto db = RawDB(tmp_.Path());
    Exec(db, R"(
INSERT INTO rooms(id, created_at, closed_at) VALUES ('open', 1, NULL), ('shut', 1, 50);
INSERT INTO members(room_id, person_key, device_key, role, joined_at) VALUES
  ('open', 'P', 'd1', 'owner', 1), ('open', 'E', 'e1', 'editor', 1), ('open', 'R', 'r1', 'reader', 1),
  ('open', 'X', 'x1', 'admin', 1),
  ('shut', 'P', 'd1', 'owner', 1), ('shut', 'E', 'e1', 'editor', 1), ('shut', 'R', 'r1', 'reader', 1);
)");
  }

  zar::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(HubAuthorize, RolesAndClosedRooms) {
  enum Check { Read, Write, Owner };
  struct Case {
    Check check;
    const char* room;
    const char* person;
    const char* device;
    const Sentinel* want;  // null passes
  } cases[] = {
      {Read, "open", "R", "r1", nullptr},
      {Read, "shut", "R", "r1", nullptr},
      {Read, "open", "X", "x1", &ErrNotMember},
      {Read, "open", "P", "d2", &ErrNotMember},  // the owner's other device has no row of its own
      {Read, "none", "P", "d1", &ErrNotMember},
      {Write, "open", "E", "e1", nullptr},
      {Write, "open", "P", "d1", nullptr},
      {Write, "shut", "E", "e1", &ErrRoomClosed},
      {Write, "shut", "P", "d1", &ErrRoomClosed},
      {Write, "open", "R", "r1", &ErrInsufficientRole},
      {Write, "shut", "R", "r1", &ErrInsufficientRole},
      {Write, "open", "X", "x1", &ErrInsufficientRole},
      {Write, "open", "P", "d2", &ErrNotMember},
      {Owner, "open", "P", "d1", nullptr},
      {Owner, "shut", "P", "d1", nullptr},
      {Owner, "open", "E", "e1", &ErrInsufficientRole},
      {Owner, "open", "P", "d2", &ErrNotMember},
  };
  const auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.room) + " " + c.person + "/" + c.device + " check " + std::to_string(c.check));
    Status st = c.check == Read    ? store_->AuthorizeRead(ctx, c.room, c.person, c.device)
                : c.check == Write ? store_->AuthorizeWrite(ctx, c.room, c.person, c.device)
                                   : store_->AuthorizeOwner(ctx, c.room, c.person, c.device);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
  auto role = store_->memberRole(ctx, "open", "X", "x1");
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Value, "admin");
  // A closed store is a database failure, and still reads as no membership.
  ASSERT_TRUE(store_->Close().has_value());
  auto gone = store_->memberRole(ctx, "open", "P", "d1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotMember));
}

TEST(HubAuthErrors, SentinelsKeepTheirTextThroughWrapping) {
  const Sentinel* all[] = {&ErrNotMember,         &ErrInsufficientRole,  &ErrInvitationNotFound, &ErrInvitationExpired,
                           &ErrInvitationRevoked, &ErrCannotRevokeOwner, &ErrRoomClosed};
  for (const Sentinel* s : all) {
    Error twice = Wrap(Wrap(*s, "authorize"), "submit changeset");
    EXPECT_EQ(authErrorMessage(twice), s->Text());
  }
  EXPECT_EQ(authErrorMessage(Error("hub: room \"x\" not found")), "hub: room \"x\" not found");
  EXPECT_EQ(authErrorMessage(Wrap(ErrQuotaExceeded, "upload")), "upload: hub: storage quota exceeded");
}

}  // namespace
}  // namespace zar::hub
