// The sync room: remotes and bindings with their credentials (validation, canonical
// endpoints, what config.toml keeps and what records leave out), push, pull, ping and
// status runs against real peers (a folder outside the project, the HTTP-folder server
// on 127.0.0.1), the one-run rule and the pull guard, the progress record and its
// notices, bindings of other volumes, volume renames and the bare-path migration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../remotes/dumbpeer.h"
#include "../support/shell.h"
#include "app/core/core.h"
#include "app/editing/project_editing.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/migrate/path_migration.h"
#include "app/reads/project_reads.h"
#include "app/shell/project_shell.h"
#include "app/sync/project_sync.h"
#include "app/trash/project_trash.h"
#include "app/volumes/project_volumes.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "config/writer.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/refs/migrate_paths.h"
#include "project/project.h"
#include "project_fixture.h"
#include "remotes/store/store.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using remotes::dumbtest::DumbPeer;
using remotes::dumbtest::Settings;
using testing::Bg;
using testing::ProjectTest;

std::string toJSON(const auto& v) { return json::Encode(v).value_or("(unencodable)"); }

std::string run(const std::string& cmd) { return zar::testing::ShellOutput(cmd); }

class SyncTest : public ProjectTest {
 protected:
  ProjectSync& S() { return engine_->Sync(); }
  std::string db() { return remotes::StorePath(root_); }
  std::string configText() { return zar::testing::ReadFile(base::Join(root_, ".zevarizov", "config.toml")); }
  std::optional<config::SyncCredential> cred(const std::string& id) {
    auto lk = engine_->lock();
    const auto& m = engine_->core().cfgLocked().Sync.Credentials;
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  remotes::Remote add(const RemoteInput& in) {
    auto r = S().AddRemote(in);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(remotes::Remote{});
  }
  remotes::Remote folderRemote(const std::string& folder) {
    return add({.Name = "disk", .Provider = "folder", .Endpoint = folder});
  }
  remotes::Binding bind(const std::string& remote, const std::string& path, const std::string& prefix = "") {
    auto b = S().AddBinding(remote, path, prefix);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b.value_or(remotes::Binding{});
  }
  // The next record on sub within a generous wait.
  static std::optional<SyncProgress> next(Subscription<SyncProgress>& sub) {
    auto ctx = base::WithTimeout(Bg(), std::chrono::seconds(60));
    return sub.Events->Receive(ctx.ctx);
  }
};

TEST_F(SyncTest, AddingRemotesValidatesAndKeepsCredentialsInTheConfiguration) {
  Open();
  ASSERT_EQ(toJSON(S().ListRemotes().value()), "[]");
  EXPECT_FALSE(base::Exists(db()));

  remotes::Remote s3 = add({.Name = " pics ", .Endpoint = "https://AK:SECRET@s3.test/x", .Bucket = "b"});
  EXPECT_EQ(s3.Provider, "s3");
  EXPECT_EQ(s3.Name, "pics");
  EXPECT_EQ(s3.Endpoint, "https://s3.test/x");  // no user information stored
  EXPECT_EQ(s3.ID.size(), 16u);
  ASSERT_TRUE(cred(s3.ID));
  EXPECT_EQ(cred(s3.ID)->AccessKey, "");
  EXPECT_EQ(cred(s3.ID)->SecretKey, "");
  for (const char* key : {"access_key = \"\"", "secret_key = \"\""}) {
    EXPECT_NE(configText().find(key), std::string::npos) << configText();
  }

  remotes::Remote hf = add({.Name = "peer", .Provider = " HTTPFOLDER ", .Endpoint = "peer.test/dav"});
  EXPECT_EQ(hf.Provider, "http-folder");
  EXPECT_EQ(hf.Bucket, "/");
  EXPECT_EQ(cred(hf.ID).value_or(config::SyncCredential{}).Key.size(), 43u);
  EXPECT_EQ(toJSON(hf).find(cred(hf.ID)->Key), std::string::npos);

  remotes::Remote sftp = add({.Name = "ssh", .Provider = "sftp", .Endpoint = "files.test", .Region = "eu",
                              .PathStyle = true, .Username = "u", .Password = "pw"});
  EXPECT_EQ(sftp.Endpoint, "sftp://files.test:22");
  EXPECT_EQ(sftp.Bucket, "/");
  EXPECT_EQ(sftp.Region, "");
  EXPECT_FALSE(sftp.PathStyle);
  EXPECT_EQ(cred(sftp.ID)->AuthMode, "password");
  EXPECT_NE(toJSON(S().ListRemotes().value()).find(R"("authMode":"password")"), std::string::npos);

  struct Case {
    RemoteInput in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Name = "x"}, "invalid remote endpoint"},
      {{.Name = "x", .Endpoint = "https://s3.test"}, "invalid remote bucket"},
      {{.Name = " ", .Endpoint = "https://s3.test", .Bucket = "b"}, "invalid remote name"},
      {{.Name = "x", .Provider = "dav", .Endpoint = "https://s3.test"}, "invalid sync provider"},
      {{.Name = "x", .Provider = "sftp", .Endpoint = "h.test", .Username = "u"}, "sync credentials missing"},
      {{.Name = "x", .Provider = "sftp", .Endpoint = "h.test", .Username = "u", .AuthMode = "key",
        .IdentityFile = "id_ed25519"},
       "sftp: identity file id_ed25519 must be absolute: identity file path must be absolute"},
      {{.Name = "x", .Provider = "sftp", .Endpoint = "h.test", .Username = "u", .AuthMode = "otp"},
       "sftp: unknown auth mode \"otp\": unknown ssh auth mode"},
      {{.Name = "x", .Provider = "ftp", .Endpoint = "ftp.test", .Username = "u", .Password = "p",
        .KeyPassphrase = "k"},
       "invalid sync provider"},
      {{.Name = "x", .Provider = "ftp", .Endpoint = "ftp.test", .Username = "u"}, "sync credentials missing"},
      {{.Name = "x", .Provider = "http-folder", .Endpoint = "peer.test", .Password = "p"}, "invalid sync provider"},
      {{.Name = "x", .Provider = "folder", .Endpoint = "relative/dir"}, "invalid remote endpoint"},
      {{.Name = "x", .Provider = "folder", .Endpoint = base::Join(root_, "inside")},
       "folder remote must be outside the project"},
  };
  for (const Case& c : cases) {
    auto r = S().AddRemote(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Failed adds leave no row and no credential table behind.
  EXPECT_EQ(S().ListRemotes().value().size(), 3u);
  auto lk = engine_->lock();
  EXPECT_EQ(engine_->core().cfgLocked().Sync.Credentials.size(), 3u);
}

TEST_F(SyncTest, UpdatingRotatingAndRemovingRemotes) {
  Open();
  remotes::Remote s3 = add({.Name = "pics", .Endpoint = "https://s3.test", .Region = "eu", .Bucket = "b",
                            .PublicBase = "https://cdn.test", .PathStyle = true, .AccessKey = "AK1",
                            .SecretKey = "S1"});
  auto up = S().UpdateRemote(s3.ID, {.SecretKey = "S2"});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(cred(s3.ID)->AccessKey, "AK1");
  EXPECT_EQ(cred(s3.ID)->SecretKey, "S2");
  EXPECT_EQ(up->Name, "pics");
  EXPECT_EQ(up->Region, "eu");
  EXPECT_EQ(up->PublicBase, "https://cdn.test");
  EXPECT_TRUE(up->PathStyle);

  // A name alone takes the path-style flag sent (false when absent); blanks clear a
  // region but keep a name.
  up = S().UpdateRemote(s3.ID, {.Name = "photos"});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Name, "photos");
  EXPECT_FALSE(up->PathStyle);
  up = S().UpdateRemote(s3.ID, {.Name = "  ", .Region = "  "});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Name, "photos");
  EXPECT_EQ(up->Region, "");
  EXPECT_EQ(up->Endpoint, "https://s3.test");

  EXPECT_EQ(S().UpdateRemote(s3.ID, {.Provider = "ftp"}).error().Message(), "sync provider cannot change");
  EXPECT_TRUE(S().UpdateRemote(s3.ID, {.Provider = " S3 "}).has_value());
  EXPECT_EQ(S().UpdateRemote("nope", {.Name = "x"}).error().Message(), "remote not found");
  EXPECT_EQ(S().RotateRemoteKey(s3.ID).error().Message(), "invalid sync provider");
  EXPECT_EQ(S().RotateRemoteKey("nope").error().Message(), "remote not found");

  remotes::Remote ftp =
      add({.Name = "f", .Provider = "ftp", .Endpoint = "ftp.test", .Username = "u", .Password = "p1"});
  up = S().UpdateRemote(ftp.ID, {.Password = "p2"});
  ASSERT_TRUE(up) << up.error().Message();
  up->AuthMode.clear();
  EXPECT_EQ(*up, ftp);
  EXPECT_EQ(cred(ftp.ID)->Username, "u");
  EXPECT_EQ(cred(ftp.ID)->Password, "p2");

  remotes::Remote hf = add({.Name = "peer", .Provider = "http-folder", .Endpoint = "https://peer.test"});
  const std::string key = cred(hf.ID)->Key;
  EXPECT_TRUE(S().UpdateRemote(hf.ID, {.Name = "peer2", .Provider = "httpfolder"}).has_value());
  EXPECT_EQ(cred(hf.ID)->Key, key);
  ASSERT_TRUE(S().RotateRemoteKey(hf.ID).has_value());
  EXPECT_NE(cred(hf.ID)->Key, key);
  EXPECT_EQ(cred(hf.ID)->Key.size(), 43u);

  // Removal takes the bindings, their objects and the credential table.
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  remotes::Binding b = bind(s3.ID, "docs");
  {
    auto lk = engine_->lock();
    auto st = S().ensureRemotesStore(false).value();
    ASSERT_TRUE(st->UpsertObject({.BindingID = b.ID, .Path = "docs/a.txt", .RemoteKey = "a.txt"}).has_value());
  }
  ASSERT_TRUE(S().RemoveRemote(s3.ID).has_value());
  EXPECT_FALSE(cred(s3.ID));
  EXPECT_EQ(configText().find("sync.credentials." + s3.ID), std::string::npos);
  EXPECT_TRUE(S().ListBindings("").value().empty());
  EXPECT_TRUE(S().SyncStatus("").value().Objects.empty());
  EXPECT_EQ(S().RemoveRemote(s3.ID).error().Message(), "remote not found");
}

TEST_F(SyncTest, BindingsCheckTheirPath) {
  Open();
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  EXPECT_TRUE(S().ListBindings("").value().empty());
  for (auto [path, want] : {std::pair{"@home", "the project root itself cannot be changed"},
                            {"", "the project root itself cannot be changed"},
                            {".zevarizov/x", "path is reserved by zar"},
                            {"docs/missing.txt", "file not found"},
                            {"../up", "path escapes project root"}}) {
    auto b = S().AddBinding("r", path, "");
    ASSERT_FALSE(b) << path;
    EXPECT_EQ(b.error().Message(), want) << path;
  }
  EXPECT_FALSE(base::Exists(db()));
  EXPECT_EQ(S().AddBinding("r", "docs", "").error().Message(), "remote not found");
  EXPECT_TRUE(base::Exists(db()));

  remotes::Remote r = folderRemote(Outside("remote"));
  remotes::Binding b = bind(r.ID, "docs", "  site/ ");
  EXPECT_EQ(b.Kind, "folder");
  EXPECT_EQ(b.Path, "@home/docs");
  EXPECT_EQ(b.Prefix, "site/");
  EXPECT_EQ(bind(r.ID, "docs/a.txt").Kind, "file");
  EXPECT_EQ(S().ListBindings(r.ID).value().size(), 2u);
  EXPECT_TRUE(S().ListBindings("other").value().empty());
  ASSERT_TRUE(S().RemoveBinding(b.ID).has_value());
  EXPECT_EQ(S().RemoveBinding(b.ID).error().Message(), "sync binding not found");
}

TEST_F(SyncTest, FolderPushPullAndStatus) {
  Open();
  const std::string remote = Outside("remote");
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  WriteFile(base::Join(root_, "docs/b.txt"), "beta!");
  remotes::Remote r = folderRemote(remote);
  EXPECT_FALSE(cred(r.ID));  // a folder remote needs no credential entry
  remotes::Binding b = bind(r.ID, "docs", "site");

  auto push = S().SyncPush(Bg(), b.ID);
  ASSERT_TRUE(push.status) << push.status.error().Message();
  EXPECT_EQ(push.result.Uploaded, 2);
  ASSERT_EQ(push.result.Objects.size(), 2u);
  EXPECT_EQ(push.result.Objects[0].Path, "@home/docs/a.txt");
  EXPECT_EQ(zar::testing::ReadFile(base::Join(remote, "site/b.txt")), "beta!");
  EXPECT_EQ(toJSON(S().SyncProgress()),
            R"({"running":false,"kind":"push","bindingId":")" + b.ID +
                R"(","remoteName":"disk","path":"@home/docs","done":2,"total":2,"changed":2,"skipped":0})");

  auto status = S().SyncStatus("");
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->Objects.size(), 2u);
  EXPECT_EQ(status->Objects[0].Path, "docs/a.txt");
  EXPECT_EQ(S().SyncStatus(b.ID).value().Bindings.at(0), b);
  EXPECT_EQ(S().SyncStatus("nope").error().Message(), "sync binding not found");

  WriteFile(base::Join(remote, "site/c.txt"), "gamma");
  auto pull = S().SyncPull(Bg(), b.ID);
  ASSERT_TRUE(pull.status) << pull.status.error().Message();
  EXPECT_EQ(pull.result.Downloaded, 1);
  EXPECT_EQ(pull.result.Skipped, 2);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "docs/c.txt")), "gamma");
  EXPECT_EQ(S().SyncProgress().Kind, "pull");

  EXPECT_TRUE(S().SyncPing(Bg(), r.ID).has_value());
  EXPECT_EQ(S().SyncPing(Bg(), "nope").error().Message(), "remote not found");
  // Without a Ping of its own the adapter answers with its listing's outcome.
  ASSERT_TRUE(base::RemoveAll(remote).has_value());
  ASSERT_EQ(::symlink(remote.c_str(), remote.c_str()), 0);
  EXPECT_FALSE(S().SyncPing(Bg(), r.ID).has_value());

  EXPECT_EQ(S().SyncPush(Bg(), "nope").status.error().Message(), "sync binding not found");
}

TEST_F(SyncTest, PullKeepsALocalEditAsASavedVersionBeforeReplacingIt) {
  Open();
  const std::string remote = Outside("remote");
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  WriteFile(base::Join(root_, "docs/b.txt"), "beta!");
  remotes::Binding b = bind(folderRemote(remote).ID, "docs", "site");
  ASSERT_TRUE(S().SyncPush(Bg(), b.ID).status);

  // Unedited files: nothing kept.
  auto plain = S().SyncPull(Bg(), b.ID);
  ASSERT_TRUE(plain.status) << plain.status.error().Message();
  EXPECT_TRUE(plain.result.Kept.empty());
  EXPECT_TRUE(engine_->Trash().TrashList(Bg()).value().empty());

  WriteFile(base::Join(root_, "docs/a.txt"), "alpha, edited here");
  auto pull = S().SyncPull(Bg(), b.ID);
  ASSERT_TRUE(pull.status) << pull.status.error().Message();
  EXPECT_EQ(pull.result.Downloaded, 1);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, "docs/a.txt")), "alpha");
  ASSERT_EQ(pull.result.Kept.size(), 1u);
  EXPECT_EQ(pull.result.Kept[0].Path, "docs/a.txt");
  auto items = engine_->Trash().TrashList(Bg());
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ID, pull.result.Kept[0].TrashID);
  EXPECT_EQ((*items)[0].Reason, "superseded");
  EXPECT_EQ((*items)[0].Kind, "file");
  EXPECT_EQ((*items)[0].Original, "@home/docs/a.txt");
  EXPECT_EQ(zar::testing::ReadFile(trash::PayloadPath(root_, (*items)[0].ID)), "alpha, edited here");
  EXPECT_EQ(S().SyncProgress().Kept, 1);
  EXPECT_NE(toJSON(pull.result).find(R"("kept":[{"path":"docs/a.txt","trashId":")" + (*items)[0].ID + "\"}]"),
            std::string::npos)
      << toJSON(pull.result);

  // The next pull finds nothing edited and keeps nothing more.
  auto again = S().SyncPull(Bg(), b.ID);
  ASSERT_TRUE(again.status);
  EXPECT_TRUE(again.result.Kept.empty());
  EXPECT_EQ(engine_->Trash().TrashList(Bg()).value().size(), 1u);
}

TEST_F(SyncTest, FreshProjectAnswersWithoutCreatingTheStore) {
  Engine& e = Open();
  EXPECT_EQ(toJSON(S().SyncProgress()), R"({"running":false,"done":0,"total":0,"changed":0,"skipped":0})");
  EXPECT_EQ(toJSON(S().SyncStatus("").value()), R"({"remotes":[],"bindings":[],"objects":[]})");
  EXPECT_EQ(S().SyncPush(Bg(), "b").status.error().Message(), "sync binding not found");
  EXPECT_EQ(S().SyncPull(Bg(), "b").status.error().Message(), "sync binding not found");
  EXPECT_EQ(S().SyncPing(Bg(), "r").error().Message(), "remote not found");
  EXPECT_EQ(S().publicObjectURL("docs/a.txt"), "");
  EXPECT_TRUE(S().RemoteBases().value().empty());
  EXPECT_NE(toJSON(e.Shell().ShellStatus()).find(R"("sync":{"running":false,"done":0)"), std::string::npos);
  EXPECT_FALSE(base::Exists(db()));
}

// The public bases are kept between calls (every response's security policy asks);
// what this engine and another process write to the store shows in the next answer.
TEST_F(SyncTest, RemoteBasesFollowWritesOfThisAndAnotherProcess) {
  Open();
  EXPECT_TRUE(S().RemoteBases().value().empty());
  remotes::Remote r = add({.Name = "disk", .Provider = "folder", .Endpoint = Outside("remote"),
                           .PublicBase = "https://cdn.test/"});
  const std::vector<std::string> first{"https://cdn.test/"};
  EXPECT_EQ(S().RemoteBases().value(), first);
  EXPECT_EQ(S().RemoteBases().value(), first);
  run("sqlite3 -cmd '.timeout 30000' '" + db() + "' \"UPDATE remotes SET public_base = 'https://other.test/'\"");
  EXPECT_EQ(S().RemoteBases().value(), std::vector<std::string>{"https://other.test/"});
  run("sqlite3 -cmd '.timeout 30000' '" + db() + "' \"UPDATE remotes SET public_base = ''\"");
  EXPECT_TRUE(S().RemoteBases().value().empty());
  ASSERT_TRUE(S().UpdateRemote(r.ID, {.PublicBase = "https://third.test/"}).has_value());
  EXPECT_EQ(S().RemoteBases().value(), std::vector<std::string>{"https://third.test/"});
  ASSERT_TRUE(S().RemoveRemote(r.ID).has_value());
  EXPECT_TRUE(S().RemoteBases().value().empty());
}

TEST_F(SyncTest, RunsEndTheRecordWithTheirFailure) {
  Open();
  auto sub = engine_->Events().SubscribeSync();
  WriteFile(base::Join(root_, "docs/a.txt"), "a");

  // No credential entry: refused before any connection (the endpoint has no server).
  remotes::Remote s3 = add({.Name = "s3", .Endpoint = "http://127.0.0.1:9/", .Bucket = "b"});
  remotes::Binding b3 = bind(s3.ID, "docs");
  ASSERT_TRUE(config::RemoveSyncCredential(root_, s3.ID).has_value());
  {
    auto lk = engine_->lock();
    ASSERT_TRUE(engine_->core().reloadConfigLocked().has_value());
  }
  while (sub.Events->TryReceive()) {
  }
  auto out = S().SyncPush(Bg(), b3.ID);
  EXPECT_EQ(out.status.error().Message(), "sync credentials missing");
  EXPECT_EQ(next(sub).value().Running, true);
  EXPECT_EQ(toJSON(next(sub).value()), R"({"running":false,"kind":"push","bindingId":")" + b3.ID +
                                           R"(","remoteName":"s3","path":"@home/docs","done":0,"total":0,)"
                                           R"("changed":0,"skipped":0,"error":"sync credentials missing"})");

  // A failed adapter open: the WebDAV adapter needs its plugin.
  remotes::Remote dav =
      add({.Name = "dav", .Provider = "webdav", .Endpoint = "https://dav.test/", .Username = "u", .Password = "p"});
  remotes::Binding bd = bind(dav.ID, "docs");
  out = S().SyncPush(Bg(), bd.ID);
  EXPECT_EQ(out.status.error().Message(), Error(ErrWebDAVUnavailable).Message());
  SyncProgress end = S().SyncProgress();
  EXPECT_EQ(end.Error, Error(ErrWebDAVUnavailable).Message());
  EXPECT_EQ(end.Done + end.Total + end.Changed + end.Skipped, 0);

  // A push failing on its third file: the remote holds a folder where c.txt goes.
  const std::string remote = Outside("remote");
  WriteFile(base::Join(root_, "docs/b.txt"), "b");
  WriteFile(base::Join(root_, "docs/c.txt"), "c");
  WriteFile(base::Join(remote, "c.txt/inside"), "x");
  remotes::Binding bf = bind(folderRemote(remote).ID, "docs");
  out = S().SyncPush(Bg(), bf.ID);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.result.Uploaded, 2);
  end = S().SyncProgress();
  EXPECT_EQ(end.Done, 2);
  EXPECT_EQ(end.Total, 2);
  EXPECT_EQ(end.Changed, 2);
  EXPECT_EQ(end.Error, out.status.error().Message());

  // A binding without files: a start record with total 0, an end record with 0 of 0.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "empty")).has_value());
  remotes::Binding be = bind(folderRemote(Outside("remote2")).ID, "empty");
  while (sub.Events->TryReceive()) {
  }
  out = S().SyncPush(Bg(), be.ID);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  std::vector<SyncProgress> seen;
  while (auto ev = sub.Events->TryReceive()) seen.push_back(*ev);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen.front().Running);
  EXPECT_EQ(seen.front().Total, 0);
  EXPECT_FALSE(seen.back().Running);
  EXPECT_EQ(seen.back().Done, 0);
  EXPECT_EQ(seen.back().Total, 0);
  EXPECT_EQ(seen.back().Error, "");
  sub.Cancel();
}

// A run is bound to its caller's context: a cancel (a client that went away) stops it
// at its next file, the record shows the partial counts and the cancellation, and the
// next run starts at once.
TEST_F(SyncTest, ACanceledRunStopsAtItsNextFileAndFreesTheSlot) {
  Open();
  for (int i = 0; i < 5; ++i) WriteFile(base::Join(root_, "docs/f" + std::to_string(i) + ".txt"), "x");
  zar::testing::TempDir served{"zar-served-"};
  DumbPeer peer{Settings{.root = served.Path()}};
  ASSERT_TRUE(peer.Start());
  remotes::Remote hf = add({.Name = "peer", .Provider = "http-folder", .Endpoint = peer.Endpoint()});
  peer.Change([&](Settings& s) { s.key = cred(hf.ID)->Key; });
  remotes::Binding b = bind(hf.ID, "docs");

  base::CancelableContext run = base::WithCancel(Bg());
  int puts = 0;
  peer.OnRequest([&](net::Request& r) {
    if (r.Method == "PUT" && ++puts == 2) run.cancel();
  });
  auto out = S().SyncPush(run.ctx, b.ID);
  peer.OnRequest(nullptr);
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().Message().find("context canceled"), std::string::npos) << out.status.error().Message();
  // The second upload was cut or just done when the cancel came; none after it began.
  EXPECT_GE(out.result.Uploaded, 1);
  EXPECT_LE(out.result.Uploaded, 2);
  const SyncProgress rec = S().SyncProgress();
  EXPECT_FALSE(rec.Running);
  EXPECT_NE(rec.Error.find("context canceled"), std::string::npos) << rec.Error;
  EXPECT_EQ(rec.Changed, out.result.Uploaded);
  EXPECT_LE(base::ReadDirNames(served.Path()).value_or(std::vector<std::string>{}).size(), 2u);

  auto again = S().SyncPush(Bg(), b.ID);
  ASSERT_TRUE(again.status) << again.status.error().Message();
  EXPECT_EQ(base::ReadDirNames(served.Path()).value_or(std::vector<std::string>{}).size(), 5u);
}

// One run at a time: a push held at the HTTP-folder peer keeps every other run out, and
// the pull refused then leaves no guard behind.
TEST_F(SyncTest, OneRunAtATimeAndThePullGuard) {
  Open();
  WriteFile(base::Join(root_, "docs/report.docx"), "doc");
  zar::testing::TempDir served{"zar-served-"};
  DumbPeer peer{Settings{.root = served.Path()}};
  ASSERT_TRUE(peer.Start());
  remotes::Remote hf = add({.Name = "peer", .Provider = "http-folder", .Endpoint = peer.Endpoint()});
  peer.Change([&](Settings& s) { s.key = cred(hf.ID)->Key; });
  remotes::Binding b = bind(hf.ID, "docs");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer.OnRequest([released](net::Request&) { released.wait(); });
  auto sub = engine_->Events().SubscribeSync();
  std::thread first([&] {
    auto out = S().SyncPush(Bg(), b.ID);
    EXPECT_TRUE(out.status) << out.status.error().Message();
  });
  ASSERT_TRUE(next(sub).value().Running);
  EXPECT_EQ(S().SyncPush(Bg(), b.ID).status.error().Message(), "sync already running");
  EXPECT_EQ(S().SyncPull(Bg(), b.ID).status.error().Message(), "sync already running");
  {
    auto lk = engine_->lock();
    EXPECT_TRUE(engine_->core().editing().syncPullPaths.empty());
  }
  EXPECT_EQ(S().SyncProgress().Kind, "push");
  release.set_value();
  first.join();
  peer.OnRequest(nullptr);

  // With no pull left behind an editor may lease the file; the lease then keeps pulls out.
  {
    auto lk = engine_->lock();
    engine_->core().changeConfigLocked([](config::Config& cfg) { cfg.Editing.Services["office"].Enabled = true; });
  }
  auto session =
      engine_->Editing().CreateEditingSession(Bg(), "alice", "office", true, true, "docs/report.docx",
                                              EditingScope{true, true, false});
  ASSERT_TRUE(session) << session.error().Message();
  auto lease = engine_->Editing().AcquireEditingLease(session->first, "alice", "office", true, true, "lock-1");
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(S().SyncPull(Bg(), b.ID).status.error().Message(),
            "file is leased by an external editor: sync pull overlaps @home/docs/report.docx");
  sub.Cancel();
}

TEST_F(SyncTest, ProgressRecordAndNotices) {
  Open();
  auto sub = engine_->Events().SubscribeSync();
  ASSERT_TRUE(S().beginSync("push", "b1", "disk", "@home/docs"));
  const SyncProgress started = S().SyncProgress();
  EXPECT_FALSE(S().beginSync("pull", "b2", "other", "@home/x"));
  EXPECT_EQ(S().SyncProgress(), started);
  S().onSyncProgress("push", "b1", "disk", "@home/docs", 1, 3, "docs/a.txt", 1, 0);
  S().publishBindingsChanged();
  S().onSyncProgress("push", "b1", "disk", "@home/docs", 2, 3, "docs/b.txt", 1, 1);
  EXPECT_FALSE(S().SyncProgress().Bindings);
  SyncProgress end = S().endSync(2, 0, 1, 1, {});
  EXPECT_EQ(end.Total, 3);
  EXPECT_FALSE(end.Running);
  EXPECT_EQ(end.Current, "");

  std::vector<std::string> seen;
  while (auto ev = sub.Events->TryReceive()) seen.push_back(toJSON(*ev));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2],
            R"({"running":true,"kind":"push","bindingId":"b1","remoteName":"disk","path":"@home/docs",)"
            R"("current":"docs/a.txt","done":1,"total":3,"changed":1,"skipped":0,"bindings":true})");
  EXPECT_EQ(seen[3].find("bindings"), std::string::npos);

  // A subscriber that reads nothing keeps its 8 records and misses the rest; the run
  // goes on.
  for (int i = 0; i < 20; ++i) S().publishBindingsChanged();
  int kept = 0;
  while (sub.Events->TryReceive()) ++kept;
  EXPECT_EQ(kept, 8);
  EXPECT_TRUE(S().beginSync("pull", "b2", "other", "@home/x"));
  EXPECT_EQ(S().SyncProgress().Total, 0);
  (void)S().endSync(0, 0, 0, 0, Fail(remotes::ErrSyncConflict));
  EXPECT_NE(toJSON(engine_->Shell().ShellStatus()).find(R"("sync":{"running":false,"kind":"pull")"),
            std::string::npos);
  sub.Cancel();
}

// A binding of another volume moves that volume's files, and public URLs keep to it.
TEST_F(SyncTest, BindingsOfAnotherVolumeSyncThatVolume) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  Open();
  WriteFile(base::Join(media, "photos/x.jpg"), "media-x");
  WriteFile(base::Join(root_, "photos/x.jpg"), "home-x");
  WriteFile(base::Join(root_, "x.jpg"), "home-root-x");
  const std::string remote = Outside("remote");
  remotes::Remote r = add({.Name = "disk", .Provider = "folder", .Endpoint = remote,
                           .PublicBase = "https://cdn.test/"});
  remotes::Binding b = bind(r.ID, "@media/photos", "m");
  EXPECT_EQ(b.Path, "@media/photos");
  EXPECT_EQ(S().AddBinding(r.ID, "@media/none", "").error().Message(), "file not found");

  auto push = S().SyncPush(Bg(), b.ID);
  ASSERT_TRUE(push.status) << push.status.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(base::Join(remote, "m/x.jpg")), "media-x");
  EXPECT_EQ(push.result.Objects.at(0).Path, "@media/photos/x.jpg");

  WriteFile(base::Join(remote, "m/y.jpg"), "pulled");
  auto pull = S().SyncPull(Bg(), b.ID);
  ASSERT_TRUE(pull.status) << pull.status.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(base::Join(media, "photos/y.jpg")), "pulled");
  EXPECT_FALSE(base::Exists(base::Join(root_, "photos/y.jpg")));

  remotes::Binding home = bind(r.ID, "x.jpg", "h");
  ASSERT_TRUE(S().SyncPush(Bg(), home.ID).status);
  EXPECT_EQ(S().publicObjectURL("@media/photos/x.jpg"), "https://cdn.test/m/x.jpg");
  EXPECT_EQ(S().publicObjectURL("photos/x.jpg"), "");
  EXPECT_EQ(S().publicObjectURL("@home/x.jpg"), "https://cdn.test/h/x.jpg");
  EXPECT_EQ(S().publicObjectURL("@media/x.jpg"), "");
  EXPECT_EQ(S().publicObjectURL("@media"), "");
  EXPECT_EQ(S().RemoteBases().value(), std::vector<std::string>{"https://cdn.test/"});

  // The volume's guards: a read-only volume is pushed, never pulled into.
  ASSERT_TRUE(engine_->Volumes().SetVolumePolicy("media", "", true).has_value());
  EXPECT_TRUE(S().SyncPush(Bg(), b.ID).status.has_value());
  auto refused = S().SyncPull(Bg(), b.ID);
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.status.error().Message().find("read-only"), std::string::npos)
      << refused.status.error().Message();
}

TEST_F(SyncTest, VolumeRenameMigrationAndClose) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  Open();
  WriteFile(base::Join(media, "x/a.txt"), "a");
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  remotes::Remote r = folderRemote(Outside("remote"));
  remotes::Binding b = bind(r.ID, "@media/x");
  {
    auto lk = engine_->lock();
    auto st = S().ensureRemotesStore(false).value();
    ASSERT_TRUE(st->InsertBinding({.ID = "bare", .RemoteID = r.ID, .Kind = "folder", .Path = "docs"}).has_value());
  }
  auto renamed = engine_->Volumes().RenameVolume("media", "photos");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->Bindings, 1);
  auto migrated = engine_->Migration().MigratePaths(Bg());
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_EQ(migrated->Bindings, 1);
  auto status = S().SyncStatus("");
  ASSERT_TRUE(status);
  std::vector<std::string> paths;
  for (const auto& x : status->Bindings) paths.push_back(x.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"@home/docs", "@photos/x"}));

  // Closing the engine lets go of sync.sqlite.
  const std::string fds = "ls -l /proc/" + std::to_string(::getpid()) + "/fd 2>/dev/null";
  EXPECT_NE(run(fds).find("sync.sqlite"), std::string::npos);
  ASSERT_TRUE(engine_->Close().has_value());
  EXPECT_EQ(run(fds).find("sync.sqlite"), std::string::npos);
}

TEST_F(SyncTest, NoSecretLeavesTheEngine) {
  Engine& e = Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  e.SetLog(*log);
  auto sub = e.Events().SubscribeSync();
  std::string out;
  const std::string keyfile = Outside("keys") + "/id_ed25519";
  WriteFile(keyfile, "not a key");
  out += toJSON(add({.Name = "s3", .Endpoint = "https://AKIDSECRET1:SECRETKEY1@s3.test", .Bucket = "b",
                     .AccessKey = "AKIDSECRET2", .SecretKey = "SECRETKEY2"}));
  out += toJSON(add({.Name = "ftp", .Provider = "ftp", .Endpoint = "ftp://ftp.test", .Username = "ftpuser",
                     .Password = "FTPPASSWORD"}));
  out += toJSON(add({.Name = "sftp", .Provider = "sftp", .Endpoint = "sftp.test", .Username = "sshuser",
                     .Password = "SSHPASSWORD"}));
  out += toJSON(add({.Name = "key", .Provider = "sftp", .Endpoint = "sftp.test", .Username = "sshuser",
                     .AuthMode = "key", .IdentityFile = keyfile, .KeyPassphrase = "KEYPASSPHRASE"}));
  // User information written into an endpoint is kept by no transport's stored form.
  out += toJSON(add({.Name = "sftp-url", .Provider = "sftp", .Endpoint = "sftp://u:URLSECRET1@sftp.test",
                     .Username = "u", .Password = "p"}));
  out += toJSON(add({.Name = "ftp-url", .Provider = "ftp", .Endpoint = "ftp://u:URLSECRET2@ftp.test",
                     .Username = "u", .Password = "p"}));
  out += toJSON(add({.Name = "hf-url", .Provider = "http-folder", .Endpoint = "https://u:URLSECRET3@peer.test"}));
  remotes::Remote hf = add({.Name = "peer", .Provider = "http-folder", .Endpoint = "https://peer.test"});
  out += toJSON(hf);
  out += toJSON(S().ListRemotes().value());
  out += toJSON(S().SyncStatus("").value());
  while (auto ev = sub.Events->TryReceive()) out += toJSON(*ev);
  sub.Cancel();
  e.SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());
  out += run("sqlite3 '" + db() + "' .dump");
  out += run("cat '" + project::Dir(root_) + "'/log/* 2>/dev/null");
  EXPECT_NE(out.find("CREATE TABLE"), std::string::npos);
  for (const std::string& secret : {std::string("AKIDSECRET1"), std::string("SECRETKEY1"),
                                    std::string("AKIDSECRET2"), std::string("SECRETKEY2"),
                                    std::string("FTPPASSWORD"), std::string("SSHPASSWORD"),
                                    std::string("KEYPASSPHRASE"), std::string("URLSECRET1"),
                                    std::string("URLSECRET2"), std::string("URLSECRET3"), cred(hf.ID)->Key}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(configText().find("SSHPASSWORD"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat(base::Join(root_, ".zevarizov", "config.toml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zar::app
