// The file-write backend of the plugin host over an engine opened on a real temporary
// project: versions from OpenBinary, creates from CreateBinary (which never
// overwrites), replacements from replaceBinary under the expected version, the size
// limit of [binaryTransactions], and every engine error turned into its PackageIssue
// by pluginBinaryError. It stands in for the engine's own plugin file writer until the
// engine's plugin room sets one. Header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/binary/binary_transactions.h"
#include "app/engine.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/file_write.h"

namespace zar::plugins::enginewriter {

// The plugin's bytes as the engine's binary source.
class pluginBytes : public app::BinarySource {
 public:
  explicit pluginBytes(FileWriteSource& s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }

 private:
  FileWriteSource& s_;
};

class EngineFileWriter : public FileWriteBackend {
 public:
  explicit EngineFileWriter(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}

  int64_t PluginFileLimit() override {
    if (limit_override) return *limit_override;
    return e_->ConfigSnapshot().BinaryTransactions.MaxBytes;
  }
  Result<std::string> PluginFileVersion(const base::Context& ctx, std::string_view path) override {
    auto snap = e_->Binary().OpenBinary(ctx, path, 0);
    if (!snap) return Fail(hostapi::pluginBinaryError(snap.error()));
    (void)snap->Reader->Close();
    return snap->Version;
  }
  Result<FileWriteResult> PluginFileCreate(const base::Context& ctx, std::string_view path,
                                           FileWriteSource& source) override {
    auto parsed = files::ParseZarPath(path);
    if (!parsed) return Fail(hostapi::pluginBinaryError(parsed.error()));
    std::string rel = parsed->Rel;
    size_t slash = rel.rfind('/');
    std::string folder = files::FormatZarPath(parsed->Volume, slash == std::string::npos ? "" : rel.substr(0, slash));
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    pluginBytes bytes(source);
    auto [saved, st] = e_->Binary().CreateBinary(ctx, folder, name, &bytes, limit_override.value_or(0));
    return result(saved, st);
  }
  Result<FileWriteResult> PluginFileReplace(const base::Context& ctx, std::string_view path, std::string_view expected,
                                            FileWriteSource& source) override {
    pluginBytes bytes(source);
    auto [saved, st] =
        e_->Binary().replaceBinary(ctx, path, expected, &bytes, limit_override.value_or(0), {}, std::nullopt);
    return result(saved, st);
  }

  // A limit in place of the configured one (the engine checks it too).
  std::optional<int64_t> limit_override;

 private:
  static Result<FileWriteResult> result(const app::BinarySaveResult& saved, const Status& st) {
    // A committed file whose index update failed is still written.
    if (!st && saved.Version.empty()) return Fail(hostapi::pluginBinaryError(st.error()));
    return FileWriteResult{saved.Path, saved.Size, saved.Version};
  }

  std::shared_ptr<app::Engine> e_;
};

}  // namespace zar::plugins::enginewriter
