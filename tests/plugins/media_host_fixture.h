// A project for the host API suites over the index, media and vectors: an engine opened
// on a real temporary project, a host whose index and media slots are the engine's own
// reads (set the way the engine's plugin room sets them), and releases of the
// mediascript guest granted the index, media and vector capabilities. Every host call
// is made by that guest in a real `zar plugin-worker` child. Header-only; one project
// belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/json.h"
#include "files/index/errors.h"
#include "files/query/duplicates.h"
#include "files/query/media_library.h"
#include "files/scan/scanner.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/worker.h"
#include "guest_run.h"
#include "runtime_fixture.h"

namespace zar::plugins::mediahost {

class engineHashGroups : public HashGroupsReader {
 public:
  explicit engineHashGroups(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<std::vector<files::DupGroup>> HashGroups(const base::Context& ctx,
                                                  const std::vector<std::string>& excluded) override {
    return e_->Reads().Duplicates(ctx, excluded);
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

class engineMediaIndex : public MediaIndexReader {
 public:
  explicit engineMediaIndex(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<files::MediaListing> MediaIndex(const base::Context& ctx, const files::MediaOpts& opts) override {
    return e_->Reads().Media(ctx, opts);
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

class engineMediaVolumes : public MediaVolumeReader {
 public:
  explicit engineMediaVolumes(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<std::vector<MediaVolume>> MediaVolumes() override {
    auto list = ZAR_TRY(e_->Volumes().ListVolumes());
    std::vector<MediaVolume> out;
    for (const auto& v : list) out.push_back({v.ID, v.Name});
    return out;
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

// The project's files located through the engine's volume resolution.
class engineMediaPage : public MediaPageBackend {
 public:
  engineMediaPage(std::shared_ptr<app::Engine> e, std::string root) : e_(std::move(e)), root_(std::move(root)) {}
  std::string MediaRoot() override { return root_; }
  Result<ResolvedMediaPage> ResolveMediaPage(const base::Context&, std::string_view path) override {
    auto [abs, volume, rel] = ZAR_TRY(e_->Volumes().Resolve(path));
    if (abs.empty()) return Fail(files::ErrNotFound);
    return ResolvedMediaPage{abs, hostapi::hostPathExtension(rel)};
  }

 private:
  std::shared_ptr<app::Engine> e_;
  std::string root_;
};

// One host request envelope.
inline std::string Call(std::string_view capability, std::string_view operation, std::string_view input) {
  return guestrun::Request(capability, operation, input);
}

// What one invocation of the mediascript guest gave back.
struct GuestRun {
  std::vector<json::Value> answers;  // the decoded answer envelopes, in order
  std::vector<int64_t> blobBytes;    // bytes the guest read of each answer's listed blob, -1 for none
  std::vector<std::string> heads;    // hex of their first 4 bytes
  plugincontract::Blobs kept;        // the blobs the guest kept, as the invocation returned them
};

inline constexpr std::string_view kPlugin = "acme.media";
inline constexpr std::string_view kOther = "acme.other";

inline const std::vector<std::string_view> kCapabilities{
    "project.index.hash-groups", "project.index.media-list", "project.media.page",
    "project.media.video",       "project.vectors.read",     "project.vectors.manage"};

class MediaHost : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.reset();
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }
  std::string root() { return project_.dir.Path(); }
  void write(const std::string& rel, std::string_view data) { project_.dir.Write(rel, data); }

  // Stores both releases, opens and scans the engine and loads the host with the
  // engine's readers (with_volumes: the volume reader too).
  void open(bool with_volumes = true) {
    for (std::string_view id : {kPlugin, kOther}) {
      runtimetest::Release r = project_.Add(std::string(id), runtimetest::Guest("mediascript"));
      (id == kPlugin ? digest_ : other_digest_) = r.Digest;
      for (std::string_view cap : kCapabilities) {
        project_.Entry(id).Grants->Grants.push_back(RegistryGrant{std::string(cap), {}});
      }
    }
    project_.Save();
    auto e = app::Engine::Open(root());
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = *e;
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    ASSERT_TRUE(st) << st.error().Message();
    auto h = Host::Load(root());
    ASSERT_TRUE(h) << h.error().Message();
    host_ = *h;
    host_->SetHashGroupsReader(std::make_shared<engineHashGroups>(engine_));
    host_->SetMediaIndexReader(std::make_shared<engineMediaIndex>(engine_));
    if (with_volumes) host_->SetMediaVolumeReader(std::make_shared<engineMediaVolumes>(engine_));
    host_->SetMediaPageBackend(std::make_shared<engineMediaPage>(engine_, root()));
  }

  // One invocation of the release of id making calls; drop has the guest drop every
  // blob it read.
  GuestRun run(const std::vector<std::string>& calls, std::string_view id = kPlugin, bool drop = false,
               const base::Context& ctx = base::Context::Background()) {
    GuestRun out;
    std::string digest = id == kPlugin ? digest_ : other_digest_;
    auto w = runtime::spawnWorker(ctx, ZAR_BIN, id, digest, runtimetest::Guest("mediascript"));
    EXPECT_TRUE(w) << w.error().Message();
    if (!w) return out;
    json::Value::Array list;
    for (const auto& c : calls) list.emplace_back(c);
    json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                               {"callId", json::Value("CALL-1")},
                                               {"drop", json::Value(drop)},
                                               {"calls", json::Value::MakeArray(std::move(list))}});
    auto r = (*w)->invoke(ctx, id, digest, "run", json::Encode(env).value(), runtime::pluginHostCallHandler(host_.get()),
                          {}, {});
    (*w)->stop();
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    out.kept = r->OutputBlobs;
    auto doc = json::Parse(r->Body);
    EXPECT_TRUE(doc) << r->Body.substr(0, 400);
    const json::Value* answers = doc ? doc->Get("answers") : nullptr;
    if (answers && answers->IsArray()) {
      for (const json::Value& a : answers->Elements()) {
        out.answers.push_back(a.Get("answer") ? *a.Get("answer") : json::Value());
        out.blobBytes.push_back(a.Get("blob") && a.Get("blob")->AsInt64() ? *a.Get("blob")->AsInt64() : -1);
        out.heads.push_back(guestrun::Text(a, "head"));
      }
    }
    EXPECT_EQ(out.answers.size(), calls.size());
    out.answers.resize(calls.size());
    out.blobBytes.resize(calls.size(), -1);
    out.heads.resize(calls.size());
    return out;
  }
  // One invocation of the release of kPlugin making calls and then trapping: the
  // invocation's error.
  Error trapping(const std::vector<std::string>& calls) {
    const base::Context ctx = base::Context::Background();
    auto w = runtime::spawnWorker(ctx, ZAR_BIN, kPlugin, digest_, runtimetest::Guest("mediascript"));
    EXPECT_TRUE(w) << w.error().Message();
    if (!w) return w.error();
    json::Value::Array list;
    for (const auto& c : calls) list.emplace_back(c);
    json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                               {"callId", json::Value("CALL-1")},
                                               {"trap", json::Value(true)},
                                               {"calls", json::Value::MakeArray(std::move(list))}});
    auto r = (*w)->invoke(ctx, kPlugin, digest_, "run", json::Encode(env).value(),
                          runtime::pluginHostCallHandler(host_.get()), {}, {});
    (*w)->stop();
    EXPECT_FALSE(r) << "the guest was to trap";
    return r ? Error(Errorf("no trap")) : r.error();
  }
  // The answers alone of one invocation.
  std::vector<json::Value> answers(const std::vector<std::string>& calls, std::string_view id = kPlugin) {
    return run(calls, id).answers;
  }

  runtimetest::RuntimeProject project_;
  std::string digest_, other_digest_;
  std::shared_ptr<app::Engine> engine_;
  std::shared_ptr<Host> host_;
};

// A number member, -1 when absent or not a whole number.
inline int64_t Num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Get(key) : nullptr;
  return m && m->AsInt64() ? *m->AsInt64() : -1;
}
// The size of an array member, -1 when absent or not an array.
inline int64_t Count(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Get(key) : nullptr;
  return m && m->IsArray() ? static_cast<int64_t>(m->Size()) : -1;
}

}  // namespace zar::plugins::mediahost
