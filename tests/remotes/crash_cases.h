// The cut-transfer cases that every transport with a folder-like server runs against its
// real peer, with a 500 MB file: the pushing process killed part-way through the
// upload, and the server stopped part-way through one. A suite derives from
// TransportCrashTest, says how to reach its server, and calls the cases.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "remotes/contenthash.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {

class TransportCrashTest : public SyncTest {
 protected:
  // A fresh adapter of remote_, or an error; called in a forked child too.
  virtual Result<std::shared_ptr<Blob>> dial() = 0;
  // The folder on the server's own disk that the remote's bucket is.
  virtual std::string bucketFolder() const = 0;
  virtual void stopServer() = 0;
  virtual bool restartServer() = 0;

  std::shared_ptr<Blob> adapter() {
    auto a = dial();
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<ListedObject> listed() {
    auto a = adapter();
    if (!a) return {};
    auto l = a->List({}, "", "site");
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<ListedObject>{});
  }
  bool leftoverOnServer() const {
    return std::system(("test -n \"$(find " + bucketFolder() + " -name '.zar-sync-*')\"").c_str()) == 0;
  }

  // The key keeps its old whole file, the unfinished upload is never listed, and the
  // next push completes.
  void killedPushKeepsTheOldFile() {
    {
      auto a = adapter();
      ASSERT_TRUE(a);
      BytesReader old("old");
      ASSERT_TRUE(a->Put({}, "", "site/big.bin", old, 3, {}));
    }
    project_.Write("docs/a.txt", "a");
    makeBig(project_.Path("docs/big.bin"), kBig);
    closeStore();
    auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
      auto store = Store::Open(StorePath(project_.Path()));
      auto a = dial();
      if (!store || !a) ::_exit(10);
      KillPoint kill(**a, reached);
      (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
    });
    ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

    EXPECT_EQ(testing::ReadFile(bucketFolder() + "/site/big.bin"), "old");
    EXPECT_TRUE(leftoverOnServer()) << "the killed upload went to a temporary file";
    for (const ListedObject& o : listed()) EXPECT_EQ(o.Key.find(".zar-sync-"), std::string::npos) << o.Key;
    openStore();
    for (const Object& o : objects(binding_)) EXPECT_NE(o.Path, "docs/big.bin");

    auto a = adapter();
    ASSERT_TRUE(a);
    auto next = push(*a, binding_);
    ASSERT_TRUE(next.status) << errText(next.status);
    const auto after = listed();
    ASSERT_EQ(after.size(), 2u);
    for (const ListedObject& o : after) {
      if (o.Key == "site/big.bin") {
        EXPECT_EQ(o.Size, kBig);
      }
    }
    EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ETag,
              hashFile(project_.Path("docs/big.bin"), "md5").value());
  }

  // The push fails with the transport's error (which contains errorPart) and records
  // only what went through; after the restart the next push completes.
  void serverStoppedFailsThatFile(const std::string& errorPart) {
    project_.Write("docs/a.txt", "small, before the big one");
    makeBig(project_.Path("docs/big.bin"), kBig);
    auto a = adapter();
    ASSERT_TRUE(a);
    KillPoint cut(*a, [&] { stopServer(); });
    auto out = push(cut, binding_);
    ASSERT_FALSE(out.status) << "the push went through although its server was stopped";
    EXPECT_NE(errText(out.status).find(errorPart), std::string::npos) << errText(out.status);
    EXPECT_EQ(out.result.Uploaded, 1);
    auto recs = objects(binding_);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Path, "docs/a.txt");
    EXPECT_NE(sizeOf(bucketFolder() + "/site/big.bin"), kBig);
    if (Closer* c = CloserOf(*a)) (void)c->Close();

    ASSERT_TRUE(restartServer());
    auto b = adapter();
    ASSERT_TRUE(b);
    auto next = push(*b, binding_);
    ASSERT_TRUE(next.status) << errText(next.status);
    EXPECT_EQ(next.result.Uploaded, 1);
    EXPECT_EQ(next.result.Skipped, 1);
    EXPECT_EQ(sizeOf(bucketFolder() + "/site/big.bin"), kBig);
  }
};

}  // namespace zar::remotes::synctest
