// A real temporary project per test: a fresh folder holding .zevarizov, volumes added
// through the configuration writer, and the engine opened on it and closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../support/context.h"
#include "../support/tempdir.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "config/config.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/index/record.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"

namespace zar::app::testing {

using zar::testing::Bg;

// The bytes of a link file pointing at target.
inline std::string LinkBytes(std::string_view target, std::string_view kind = "file", int version = 1) {
  return "ZAR-LINK/" + std::to_string(version) + "\n{\"target\":\"" + std::string(target) +
         "\",\"targetKind\":\"" + std::string(kind) + "\"}";
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
    engine_.reset();
  }

  // A folder outside the project, created unless told otherwise.
  std::string Outside(std::string_view name, bool create = true) {
    std::string p = base::Join(tmp_, name);
    if (create) {
      EXPECT_TRUE(base::MkdirAll(p).has_value());
    }
    return p;
  }
  void AddVolume(std::string_view id, const std::string& path, std::string_view mode = "", bool read_only = false) {
    config::Volume v;
    v.ID = std::string(id);
    v.Path = path;
    v.IndexMode = std::string(mode);
    v.ReadOnly = read_only;
    auto st = config::AppendVolume(root_, v);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void AddVirtual(std::string_view id, std::string_view provider, std::string_view source) {
    config::Volume v;
    v.ID = std::string(id);
    v.Kind = "virtual";
    v.Provider = std::string(provider);
    v.Source = std::string(source);
    auto st = config::AppendVolume(root_, v);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  Engine& Open() {
    auto e = Engine::Open(root_);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    engine_ = *e;
    return *engine_;
  }
  // The engine, opened with the volumes scanned.
  Engine& OpenScanned(const std::vector<std::string>& volumes = {"home"}) {
    Engine& e = Open();
    for (const auto& v : volumes) {
      auto [totals, st] = e.Index().ScanVolumeWithOptions(Bg(), v);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    return e;
  }
  static void WriteFile(const std::string& path, std::string_view data) { zar::testing::WriteFile(path, data); }
  // A scan summary, as a finished scan of the volume leaves it.
  static void MarkScanned(files::Store& st, std::string_view volume, int64_t files_count = 0) {
    files::Meta m;
    m.Volume = std::string(volume);
    m.ScannedAt = base::Time::FromUnix(1700000000);
    m.Files = files_count;
    ASSERT_TRUE(st.WriteMeta(m).has_value());
  }
  static files::Record Rec(std::string_view volume, std::string_view path) {
    files::Record r;
    r.Volume = std::string(volume);
    r.Path = std::string(path);
    r.Name = base::Base(path);
    r.Kind = "text";
    r.Permissions = "0644";
    r.Modified = base::Time::FromUnix(1700000000);
    r.FirstSeen = r.Modified;
    return r;
  }
  std::shared_ptr<files::Store> Shared() {
    auto lk = engine_->lock();
    return engine_->core().ensureStore(true).value();
  }

  // Declared first, so the folder goes after everything below that may still use it.
  zar::testing::TempDir temp_{"zar-app-"};
  std::string tmp_ = temp_.Path();
  std::string root_ = base::Join(tmp_, "proj");
  std::shared_ptr<Engine> engine_;
};

}  // namespace zar::app::testing
