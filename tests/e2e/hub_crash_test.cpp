// `zar hub serve` killed with SIGKILL while five signed clients submit changesets and
// upload chunks, then started again on the same port: nothing a client was told is
// stored may be missing, the history and the manifest must agree, and the clients go on
// without doing anything new.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "hub/blobs.h"
#include "hub/serve.h"
#include "hub_client.h"
#include "ports.h"
#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
using namespace hubclient;

constexpr int kClients = 5;
constexpr int64_t kChunk = 64 << 10;
constexpr int64_t kBigSize = 8 << 20;

TEST(HubCrash, KilledHubLosesNothingItAnswered) {
  zar::testing::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  auto hub = std::make_unique<RunningHub>(dir, "data", listen);
  ASSERT_TRUE(hub->ok);
  Client client("http://" + listen);
  ASSERT_TRUE(client.Connect());
  const std::string audience = client.Audience();

  std::vector<Identity> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(NewIdentity());
  const std::string room = client.CreateRoom(ids[0]);
  ASSERT_FALSE(room.empty());
  for (int i = 1; i < kClients; ++i) client.Admit(ids[0], room, ids[i], "editor");

  // The big blob every client's chunks go to: content known up front, uploaded in order.
  std::string big(static_cast<size_t>(kBigSize), '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);

  std::mutex mu;
  std::set<std::string> acknowledged;  // changeset ids answered 201
  std::atomic<int64_t> chunks_done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int c = 0; c < kClients; ++c) {
    workers.emplace_back([&, c] {
      int64_t base = 0;
      for (int n = 0; !stop; ++n) {
        const std::string content = "client " + std::to_string(c) + " file " + std::to_string(n);
        if (client.PutBlob(ids[c], room, content).status != 204) return;
        std::string id;
        Answer a = client.Submit(ids[c], room, base, "c" + std::to_string(c) + "/f" + std::to_string(n) + ".txt",
                                 content, &id);
        if (a.status != 201) return;
        hub::SubmitChangesetResponse r;
        if (json::Decode(a.body, r)) base = r.Revision;
        std::lock_guard l(mu);
        acknowledged.insert(id);
      }
    });
  }
  // A chunked upload beside them, one chunk after another.
  workers.emplace_back([&] {
    for (int64_t at = 0; at < kBigSize && !stop; at += kChunk) {
      const std::string range = Sprintf("bytes %d-%d/%d", at, at + kChunk - 1, kBigSize);
      if (client.PutBlob(ids[0], room, big.substr(static_cast<size_t>(at), kChunk), range, big).status != 204) return;
      chunks_done = at / kChunk + 1;
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(mu);
    if (acknowledged.size() >= 60 && chunks_done >= 3) break;
  }
  hub->Kill(SIGKILL);
  stop = true;
  for (auto& w : workers) w.join();
  ASSERT_GE(acknowledged.size(), 1u);
  ASSERT_GE(chunks_done.load(), 1);
  ASSERT_LT(chunks_done.load() * kChunk, kBigSize) << "the upload finished before the kill";

  // The stale pid file counts as stopped.
  ASSERT_TRUE(base::Exists(dir / "data/hub.pid"));
  Ran st = RunIn(dir, {"hub", "status", "--data", "data"});
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(st.err.starts_with("state      stopped\n")) << st.err;

  hub = std::make_unique<RunningHub>(dir, "data", listen);
  ASSERT_TRUE(hub->ok);
  // The same audience: the clients' signatures keep working as they are.
  Client again("http://" + listen);
  ASSERT_TRUE(again.Connect());
  EXPECT_EQ(again.Audience(), audience);

  Answer revs = client.Send(&ids[1], "GET", "/hub/v1/rooms/" + room + "/revisions?after=0");
  ASSERT_EQ(revs.status, 200) << revs.body;
  hub::ListRevisionsResponse history;
  ASSERT_TRUE(json::Decode(revs.body, history).has_value());
  std::set<std::string> stored;
  std::map<std::string, std::string> replayed;
  for (size_t i = 0; i < history.Revisions.size(); ++i) {
    const hub::Revision& r = history.Revisions[i];
    EXPECT_EQ(r.Number, static_cast<int64_t>(i) + 1) << "a gap in the revisions";
    stored.insert(r.Changeset.ID);
    for (const auto& op : r.Changeset.Operations) {
      if (op.Op == "delete") {
        replayed.erase(op.Path);
      } else {
        replayed[op.Path] = op.Hash;
      }
    }
  }
  for (const std::string& id : acknowledged) EXPECT_TRUE(stored.count(id)) << "lost changeset " << id;

  Answer man = client.Send(&ids[2], "GET", "/hub/v1/rooms/" + room + "/manifest");
  ASSERT_EQ(man.status, 200) << man.body;
  hub::Manifest manifest;
  ASSERT_TRUE(json::Decode(man.body, manifest).has_value());
  EXPECT_EQ(manifest.Revision, static_cast<int64_t>(history.Revisions.size()));
  std::map<std::string, std::string> listed;
  for (const auto& e : manifest.Entries) listed[e.Path] = e.Hash;
  EXPECT_EQ(listed, replayed);

  {
    auto db = base::sqlite::Conn::Open(dir / "data/hub.sqlite");
    ASSERT_TRUE(db) << db.error().Message();
    auto check = db->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    auto row = check->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(check->Text(0), "ok");
  }

  // Every client goes on where it was, on the same keys.
  const int64_t head = static_cast<int64_t>(history.Revisions.size());
  for (int c = 0; c < kClients; ++c) {
    const std::string content = "after restart " + std::to_string(c);
    ASSERT_EQ(client.PutBlob(ids[c], room, content).status, 204);
    Answer a = client.Submit(ids[c], room, head, "after/" + std::to_string(c) + ".txt", content);
    EXPECT_EQ(a.status, 201) << a.body << a.error;
  }

  // The interrupted upload resumes from what the hub reports received.
  const std::string big_hash = base::Sha256Hex(big);
  Answer status = client.Send(&ids[0], "GET", "/hub/v1/blobs/" + big_hash + "/status", {},
                              {{"X-Zar-Multiplayer-Room", room}});
  ASSERT_EQ(status.status, 200) << status.body;
  hub::BlobStatus bs;
  ASSERT_TRUE(json::Decode(status.body, bs).has_value());
  EXPECT_FALSE(bs.Complete);
  EXPECT_GE(bs.Received, chunks_done.load() * kChunk);
  ASSERT_LT(bs.Received, kBigSize);
  const std::string rest_range = Sprintf("bytes %d-%d/%d", bs.Received, kBigSize - 1, kBigSize);
  Answer rest = client.PutBlob(ids[0], room, big.substr(static_cast<size_t>(bs.Received)), rest_range, big);
  EXPECT_EQ(rest.status, 204) << rest.body << rest.error;
  Answer done = client.Send(&ids[0], "GET", "/hub/v1/blobs/" + big_hash + "/status", {},
                            {{"X-Zar-Multiplayer-Room", room}});
  EXPECT_EQ(done.body, R"({"complete":true,"received":8388608,"total":8388608})"
                       "\n");
  (void)RunIn(dir, {"hub", "stop", "--data", "data"});
}

// Every request a killed hub answered keeps its nonce: sent again, word for word, to the
// hub started anew it is a replay.
TEST(HubCrash, ARequestAnsweredBeforeAKillIsAReplayAfterIt) {
  zar::testing::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  auto hub = std::make_unique<RunningHub>(dir, "data", listen);
  ASSERT_TRUE(hub->ok);
  Client client("http://" + listen);
  ASSERT_TRUE(client.Connect());
  const Identity owner = NewIdentity();
  const std::string room = client.CreateRoom(owner);
  ASSERT_FALSE(room.empty());

  // Requests signed at once, so the hub writes their nonces together.
  constexpr int kRequests = 16;
  std::vector<net::FetchOptions> signed_requests(kRequests);
  const std::string target = "/hub/v1/rooms/" + room;
  for (auto& opts : signed_requests) {
    hub::Request req;
    req.Method = "GET";
    req.RawPath = target;
    ASSERT_TRUE(hub::SignRequest(req, "", client.Audience(), owner.person.PrivateKey, owner.device.PrivateKey));
    opts.Timeout = 10s;
    for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
  }
  auto send = [&](const net::FetchOptions& opts) {
    auto res = net::Do(base::Context::Background(), "GET", "http://" + listen + target, "", opts);
    return res ? res->Status : 0;
  };
  std::vector<int> first(kRequests);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < kRequests; ++i) senders.emplace_back([&, i] { first[i] = send(signed_requests[i]); });
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(first, std::vector<int>(kRequests, 200));

  hub->Kill(SIGKILL);
  hub = std::make_unique<RunningHub>(dir, "data", listen);
  ASSERT_TRUE(hub->ok);
  for (int i = 0; i < kRequests; ++i) {
    auto res = net::Do(base::Context::Background(), "GET", "http://" + listen + target, "", signed_requests[i]);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, 401) << i;
    EXPECT_NE(res->Body.find("request replay rejected"), std::string::npos) << res->Body;
  }
  (void)RunIn(dir, {"hub", "stop", "--data", "data"});
}

}  // namespace
}  // namespace zar::e2e
