// What the push, pull and transport suites share: a project with its sync store, one
// folder remote outside it with a folder binding on docs (prefix "site"), an adapter
// wrapper that records puts and gets, an in-memory adapter with an optional manifest
// whose content a test can change between two fetches, a progress recorder, and an
// adapter wrapper that says when its transfers are part-way through a large file, and a
// check that a remote adapter's put replaces a file whole.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "remotes/blob.h"
#include "remotes/folder/folder.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"

namespace zar::remotes::synctest {

// Every progress call as "done/total path changed/skipped".
struct ProgressLog {
  std::vector<std::string> calls;
  ProgressFunc Func() {
    return [this](int64_t done, int64_t total, std::string_view path, int64_t changed, int64_t skipped) {
      calls.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + std::string(path) + " " +
                      std::to_string(changed) + "/" + std::to_string(skipped));
    };
  }
};

// Forwards to another adapter and remembers each put's key and condition.
class Recording : public Blob {
 public:
  explicit Recording(Blob& inner) : inner_(inner) {}
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override {
    ++ensures;
    return inner_.EnsureBucket(ctx, bucket);
  }
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override {
    gets.emplace_back(key);
    return inner_.GetTo(ctx, bucket, key, sink);
  }
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override {
    auto listed = ZAR_TRY(inner_.List(ctx, bucket, prefix));
    for (ListedObject& o : listed) {
      if (auto it = listedETags.find(o.Key); it != listedETags.end()) o.ETag = it->second;
    }
    return listed;
  }
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override {
    puts.push_back({std::string(key), cond});
    auto r = inner_.Put(ctx, bucket, key, reader, size, cond);
    if (afterPut) afterPut(puts.size());
    return r;
  }

  struct PutCall {
    std::string key;
    PutCond cond;
  };
  int ensures = 0;
  std::vector<PutCall> puts;
  std::vector<std::string> gets;
  std::function<void(size_t n)> afterPut;  // after the n-th put returned
  std::map<std::string, std::string> listedETags;  // listed instead of the inner adapter's

 private:
  Blob& inner_;
};

// Objects in memory; lists them with their MD5 unless etags says otherwise.
class MemBlob : public Blob {
 public:
  Status EnsureBucket(const base::Context&, std::string_view) override {
    ++ensures;
    return {};
  }
  Status GetTo(const base::Context&, std::string_view, std::string_view key, Sink& sink) override {
    gets.emplace_back(key);
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(ErrObjectNotFound);
    if (duringGet) duringGet(std::string(key));
    // As a network transport lends the time it waits for its peer.
    if (idles) {
      while (sink.Idle()) {
      }
    }
    if (failGetAfter >= 0) {
      ZAR_CHECK(write(sink, std::string_view(it->second).substr(0, static_cast<size_t>(failGetAfter))));
      return Fail("connection reset");
    }
    return write(sink, it->second);
  }
  Result<std::vector<ListedObject>> List(const base::Context&, std::string_view, std::string_view) override {
    std::vector<ListedObject> out;
    for (const auto& [k, v] : objects) {
      auto e = etags.find(k);
      auto listed = listedSizes.find(k);
      out.push_back({k, listed != listedSizes.end() ? listed->second : static_cast<int64_t>(v.size()),
                     e != etags.end() ? e->second : base::Md5Hex(v)});
    }
    return out;
  }
  Result<std::string> Put(const base::Context&, std::string_view, std::string_view key, Reader& reader, int64_t,
                          const PutCond&) override {
    std::string bytes;
    char buf[4096];
    for (;;) {
      const size_t n = ZAR_TRY(reader.Read(buf, sizeof buf));
      if (n == 0) break;
      bytes.append(buf, n);
    }
    puts.emplace_back(key);
    objects[std::string(key)] = bytes;
    return "\"sha256:" + base::Sha256Hex(bytes) + "\"";
  }

  std::map<std::string, std::string> objects;  // key -> bytes
  std::map<std::string, std::string> etags;    // listed instead of the MD5
  std::map<std::string, int64_t> listedSizes;  // listed instead of the real size
  std::vector<std::string> gets;
  std::vector<std::string> puts;
  int ensures = 0;
  int64_t failGetAfter = -1;  // >= 0: a get writes that many bytes, then fails
  bool idles = false;         // a get calls Sink::Idle until it answers false
  std::function<void(const std::string& key)> duringGet;
  std::vector<size_t> pieces;  // a get writes pieces of these sizes in turn; empty: all at once

 private:
  Status write(Sink& sink, std::string_view bytes) {
    if (pieces.empty()) return sink.Write(bytes);
    for (size_t i = 0; !bytes.empty(); ++i) {
      const size_t k = std::min(pieces[i % pieces.size()], bytes.size());
      ZAR_CHECK(sink.Write(bytes.substr(0, k)));
      bytes.remove_prefix(k);
    }
    return {};
  }
};

// MemBlob with the manifest extension, its manifest made from the objects on each fetch.
class MemManifestBlob : public MemBlob, public ManifestBlob {
 public:
  Result<ProtocolInfo> Info(const base::Context&) override { return info; }
  Result<remotes::Manifest> Manifest(const base::Context&, std::string_view, std::string_view prefix) override {
    ++fetches;
    if (beforeFetch) beforeFetch(fetches);
    remotes::Manifest m{.Protocol = "daz-odev-ezaz", .Version = 1, .Revision = std::to_string(fetches)};
    for (const auto& [k, v] : objects) {
      if (!prefix.empty() && !k.starts_with(std::string(prefix) + "/")) continue;
      m.Files.push_back({k, static_cast<int64_t>(v.size()), "sha256:" + base::Sha256Hex(v)});
    }
    return m;
  }

  ProtocolInfo info{.Protocol = "daz-odev-ezaz", .Version = 1, .Read = true, .Write = true, .MaxPut = 1 << 25,
                    .Hash = "sha256"};
  int fetches = 0;
  std::function<void(int n)> beforeFetch;  // before the n-th manifest is made
};

// Puts two versions of k/file.txt through a remote adapter: the second must replace the
// first whole in stored, the server's file.
inline void expectPutReplaces(Blob& a, const std::string& stored) {
  BytesReader first("first version"), second("second");
  ASSERT_TRUE(a.Put({}, "", "k/file.txt", first, 13, {}));
  auto replaced = a.Put({}, "", "k/file.txt", second, 6, {});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, base::Md5Hex("second"));
  EXPECT_EQ(testing::ReadFile(stored), "second");
}

// The message of a failed status, "" when it succeeded.
inline std::string errText(const Status& st) { return st ? std::string() : st.error().Message(); }

// Replaces the file at path on a server's disk and dates it at a time of its own, later
// than any the test made before, so a listing shows a new time even within one second.
inline void rewriteServerFile(const std::string& path, const std::string& bytes) {
  static int64_t later = 0;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const uid_t uid = st.st_uid;
  const gid_t gid = st.st_gid;
  testing::WriteFile(path, bytes);
  (void)::chown(path.c_str(), uid, gid);
  later += 100;
  const time_t t = st.st_mtime + later;
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(project_.Path(".zevarizov")).has_value());
    openStore();
    remote_ = Remote{.ID = "r1", .Name = "r", .Provider = "folder", .Endpoint = remoteDir_.Path(), .Bucket = "b"};
    ASSERT_TRUE(store_->InsertRemote(remote_).has_value());
    binding_ = addBinding("b1", "folder", "@home/docs", "site");
  }
  void TearDown() override { closeStore(); }

  void openStore() {
    auto s = Store::Open(StorePath(project_.Path()));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  void closeStore() {
    if (store_) {
      EXPECT_TRUE(store_->Close().has_value());
    }
    store_.reset();
  }
  Binding addBinding(std::string id, std::string kind, std::string path, std::string prefix) {
    Binding b{.ID = std::move(id), .RemoteID = "r1", .Kind = std::move(kind), .Path = std::move(path),
              .Prefix = std::move(prefix)};
    auto st = store_->InsertBinding(b);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return b;
  }
  std::shared_ptr<Folder> folder() {
    auto f = OpenFolder(project_.Path(), remote_);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f.value_or(nullptr);
  }
  PushOutcome push(Blob& blob, const Binding& b, ProgressLog* log = nullptr, const base::Context& ctx = {}) {
    return PushReport(ctx, *store_, project_.Path(), blob, log ? log->Func() : ProgressFunc(), b, remote_);
  }
  PullOutcome pull(Blob& blob, const Binding& b, ProgressLog* log = nullptr, const base::Context& ctx = {}) {
    return PullReport(ctx, *store_, project_.Path(), blob, log ? log->Func() : ProgressFunc(), b, remote_);
  }
  // Pulls b through blob into other, a second project with the same remote and binding
  // and nothing in it yet.
  PullOutcome pullIntoNew(const testing::TempDir& other, Blob& blob, const Binding& b) {
    EXPECT_TRUE(base::MkdirAll(other.Path(".zevarizov")));
    auto store = Store::Open(StorePath(other.Path()));
    if (!store) return PullOutcome{.status = Fail(store.error())};
    EXPECT_TRUE((*store)->InsertRemote(remote_));
    EXPECT_TRUE((*store)->InsertBinding(b));
    PullOutcome out = PullReport({}, **store, other.Path(), blob, {}, b, remote_);
    EXPECT_TRUE((*store)->Close());
    return out;
  }
  // What every transport owes a binding whose remote is changed behind its back: a pull
  // fetches the changed object (another size, or the same size at a new time) and then
  // skips it again, and a push neither overwrites a remote change of a tracked file nor
  // holds back local changes alone. change(key, bytes) replaces an object on the remote
  // the way another client would.
  void remoteChangesAreNoticed(Blob& a, const std::function<void(const std::string&, const std::string&)>& change) {
    project_.Write("docs/a.txt", "one");
    project_.Write("docs/b.txt", "bee");
    auto first = push(a, binding_);
    ASSERT_TRUE(first.status) << errText(first.status);
    ASSERT_EQ(first.result.Uploaded, 2);

    Recording rec(a);
    auto same = pull(rec, binding_);
    ASSERT_TRUE(same.status) << errText(same.status);
    EXPECT_EQ(same.result.Skipped, 2);
    EXPECT_TRUE(rec.gets.empty());

    struct Step {
      const char* what;
      std::string bytes;
    } steps[] = {{"another size", "three"}, {"the same size at a new time", "four!"}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      change("site/a.txt", s.bytes);
      rec.gets.clear();
      auto got = pull(rec, binding_);
      ASSERT_TRUE(got.status) << errText(got.status);
      EXPECT_EQ(got.result.Downloaded, 1);
      EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), s.bytes);
      rec.gets.clear();
      auto again = pull(rec, binding_);
      ASSERT_TRUE(again.status) << errText(again.status);
      EXPECT_EQ(again.result.Skipped, 2);
      EXPECT_TRUE(rec.gets.empty());
    }

    // A local change alone goes up as before.
    project_.Write("docs/a.txt", "local a");
    auto mine = push(a, binding_);
    ASSERT_TRUE(mine.status) << errText(mine.status);
    EXPECT_EQ(mine.result.Uploaded, 1);
    EXPECT_EQ(mine.result.Skipped, 1);

    // Both sides changed b.txt: the remote copy stays and the run names the file.
    change("site/b.txt", "remote edit");
    project_.Write("docs/b.txt", "P edit");
    project_.Write("docs/a.txt", "local a again");
    auto clash = push(a, binding_);
    ASSERT_FALSE(clash.status);
    EXPECT_TRUE(clash.status.error().Is(ErrSyncConflict)) << errText(clash.status);
    EXPECT_EQ(errText(clash.status), "sync conflict: docs/b.txt");
    EXPECT_EQ(clash.result.Uploaded, 1);  // a.txt, changed here alone
    testing::TempDir other("zar-sync-other-");
    auto theirs = pullIntoNew(other, a, binding_);
    ASSERT_TRUE(theirs.status) << errText(theirs.status);
    EXPECT_EQ(testing::ReadFile(other.Path("docs/b.txt")), "remote edit");
    EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "local a again");
  }
  std::vector<Object> objects(const Binding& b) { return store_->ListObjects(b.ID).value_or(std::vector<Object>{}); }

  testing::TempDir project_{"zar-sync-project-"};
  testing::TempDir remoteDir_{"zar-sync-remote-"};
  std::shared_ptr<Store> store_;
  Remote remote_;
  Binding binding_;
};

inline constexpr int64_t kBig = int64_t{500} << 20;
// Far enough into the big file that the transfer is well under way.
inline constexpr int64_t kKillAfter = int64_t{64} << 20;

// Forwards to another adapter and calls reached once its transfers have moved after bytes
// (read from a put's reader, every pass counted, or written into a get's sink).
class KillPoint : public Blob {
 public:
  KillPoint(Blob& inner, std::function<void()> reached, int64_t after = kKillAfter)
      : inner_(inner), reached_(std::move(reached)), after_(after) {}
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override {
    return inner_.EnsureBucket(ctx, bucket);
  }
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override {
    Counting counting(*this, sink);
    return inner_.GetTo(ctx, bucket, key, counting);
  }
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override {
    return inner_.List(ctx, bucket, prefix);
  }
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override {
    Counted counted(*this, reader);
    return inner_.Put(ctx, bucket, key, counted, size, cond);
  }

 private:
  void moved(size_t n) {
    total_ += static_cast<int64_t>(n);
    if (!told_ && total_ >= after_) {
      told_ = true;
      reached_();
    }
  }
  struct Counting : Sink {
    Counting(KillPoint& k, Sink& s) : k(k), s(s) {}
    Status Write(std::string_view b) override {
      ZAR_CHECK(s.Write(b));
      k.moved(b.size());
      return {};
    }
    KillPoint& k;
    Sink& s;
  };
  struct Counted : Reader {
    Counted(KillPoint& k, Reader& r) : k(k), r(r) {}
    Result<size_t> Read(char* out, size_t n) override {
      const size_t got = ZAR_TRY(r.Read(out, n));
      k.moved(got);
      return got;
    }
    Status Rewind() override { return r.Rewind(); }
    KillPoint& k;
    Reader& r;
  };

  Blob& inner_;
  std::function<void()> reached_;
  int64_t after_;
  int64_t total_ = 0;
  bool told_ = false;
};

// A file of n bytes whose blocks are holes: cheap to make, read as zeros.
inline void makeBig(const std::string& path, int64_t n) {
  testing::WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), n), 0);
}

inline int64_t sizeOf(const std::string& path) {
  auto info = base::Lstat(path);
  return info ? info->size : -1;
}


}  // namespace zar::remotes::synctest
