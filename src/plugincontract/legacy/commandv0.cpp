#include "plugincontract/legacy/commandv0.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::legacy {
namespace commandv0 {
namespace {

using schema::Document;

constexpr std::string_view kV1Schema = "zar.plugin/v1";
constexpr std::string_view kV1AbiPrefix = "zar:plugin/v1";

// Closes the descriptor it holds on every way out.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file at the relative path below the plugin folder, refused when it would leave the
// folder, is not a regular file or is longer than limit. what names the file in the
// refusal ("manifest", "module").
Result<std::string> readBelowFolder(int folder_fd, const std::string& path, int64_t limit, std::string_view what) {
  const int fd = OpenFileBelow(folder_fd, path);
  if (fd < 0) {
    if (errno == EXDEV || errno == ELOOP) return Fail(Errorf("%s leaves the plugin directory", path));
    return Fail(base::OsErr("open", path, errno));
  }
  OwnedFd file(fd);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path));
  if (st.st_size > limit) return Fail(Errorf("%s exceeds %d bytes", what, limit));

  // One byte past the bound is read so a file growing meanwhile is still refused.
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  while (out.size() < cap) {
    const size_t at = out.size();
    const size_t chunk = std::min<size_t>(cap - at, 1 << 20);
    out.resize(at + chunk);
    const ssize_t got = ::read(file.fd, out.data() + at, chunk);
    if (got < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    out.resize(at + static_cast<size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > static_cast<size_t>(limit)) return Fail(Errorf("%s exceeds %d bytes", what, limit));
  return out;
}

std::unexpected<Error> wrongType(std::string_view key, std::string_view want) {
  return Fail(Errorf("toml: %q must be %s", key, want));
}

Status readText(const Document& root, std::string_view key, std::string& out) {
  const Document* v = root.Get(key);
  if (!v) return {};
  const std::string* text = v->AsText();
  if (!text) return wrongType(key, "a string");
  out = *text;
  return {};
}

Status readBool(const Document& root, std::string_view key, bool& out) {
  const Document* v = root.Get(key);
  if (!v) return {};
  const bool* b = v->AsBool();
  if (!b) return wrongType(key, "a boolean");
  out = *b;
  return {};
}

// The fields of the command-v0 layout, typed; other keys are ignored. runtimeEntries is
// the number of entries of the "runtime" table.
struct DecodedFields {
  CommandV0Manifest manifest;
  std::string schema;
  size_t runtime_entries = 0;
};

Result<DecodedFields> decodeFields(std::string_view bytes) {
  auto doc = schema::DecodeTOMLDocument(bytes);
  if (!doc) return Fail(doc.error());
  DecodedFields out;
  CommandV0Manifest& m = out.manifest;
  if (auto s = readText(*doc, "id", m.ID); !s) return Fail(s.error());
  if (auto s = readText(*doc, "name", m.Name); !s) return Fail(s.error());
  if (auto s = readText(*doc, "module", m.Module); !s) return Fail(s.error());
  if (auto s = readText(*doc, "sha256", m.SHA256); !s) return Fail(s.error());
  if (auto s = readBool(*doc, "fs", m.FS); !s) return Fail(s.error());
  if (auto s = readBool(*doc, "net", m.Net); !s) return Fail(s.error());
  if (const Document* t = doc->Get("timeout_ms")) {
    const int64_t* ms = t->AsInt();
    if (!ms) return wrongType("timeout_ms", "an integer");
    m.Timeout = *ms;
  }
  if (auto s = readText(*doc, "schema", out.schema); !s) return Fail(s.error());
  if (const Document* r = doc->Get("runtime")) {
    const auto* table = r->AsObject();
    if (!table) return wrongType("runtime", "a table");
    out.runtime_entries = table->size();
  }
  return out;
}

bool badPluginID(std::string_view id) {
  return id.empty() || id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos ||
         id.find('\\') != std::string_view::npos;
}

// The entries of the open plugins folder that are directories themselves (a symbolic
// link to one is not), in byte order of their names.
Result<std::vector<std::string>> listPluginFolders(int dir_fd) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return Fail(base::OsErr("read", "_zar/plugins", errno));
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    const int saved = errno;
    ::close(list_fd);
    return Fail(base::OsErr("read", "_zar/plugins", saved));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.push_back(std::move(name));
    errno = 0;
  }
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return Fail(base::OsErr("read", "_zar/plugins", saved));
  std::sort(names.begin(), names.end());
  return names;
}

// One folder by the rules in order: the manifest, or the first rule it fails.
Result<CommandV0Manifest> checkFolder(int plugins_fd, const std::string& folder) {
  OwnedFd dir(::openat(plugins_fd, folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (dir.fd < 0) {
    return FailIssue("plugin.manifest_invalid",
                     Wrap(base::OsErr("open", folder, errno), "read manifest").Message());
  }
  auto bytes = readBelowFolder(dir.fd, "manifest.toml", kMaxCommandV0ManifestBytes, "manifest");
  if (!bytes) return FailIssue("plugin.manifest_invalid", Wrap(bytes.error(), "read manifest").Message());
  if (UsesV1Authority(*bytes)) {
    return FailIssue("plugin.manifest_invalid", "manifest reinterprets command-v0 as v1 authority");
  }
  auto manifest = DecodeCommandV0Manifest(*bytes);
  if (!manifest) {
    const PackageIssue* issue = manifest.error().As<PackageIssue>();
    return FailIssue(issue ? issue->Code : "plugin.manifest_invalid", manifest.error().Message());
  }
  CommandV0Manifest& m = *manifest;
  if (badPluginID(m.ID)) return FailIssue("plugin.manifest_invalid", "bad plugin id " + base::Quote(m.ID));
  if (m.Net) return FailIssue("plugin.manifest_invalid", "network is denied for command-v0");

  const std::string module = m.Module.empty() ? m.ID + ".wasm" : m.Module;
  if (module.front() == '/' || module.find("..") != std::string::npos) {
    return FailIssue("plugin.path_invalid", "module path escapes plugin directory");
  }
  auto wasm = readBelowFolder(dir.fd, module, kMaxCommandV0ModuleBytes, "module");
  if (!wasm) return FailIssue("plugin.wasm_invalid", Wrap(wasm.error(), "read wasm module").Message());

  const std::string want = base::ToLowerAscii(base::TrimSpace(m.SHA256));
  if (want.empty() || want != base::Sha256Hex(*wasm)) return FailIssue("plugin.member_tampered", "wasm checksum mismatch");
  m.WASM = std::move(*wasm);
  return manifest;
}

}  // namespace
}  // namespace commandv0

bool UsesV1Authority(std::string_view bytes) {
  auto doc = schema::DecodeTOMLDocument(bytes);
  if (!doc) return false;
  if (const auto* s = doc->Get("schema"); s && s->AsText() && *s->AsText() == commandv0::kV1Schema) return true;
  if (const auto* r = doc->Get("runtime"); r && r->AsObject()) {
    const auto* abi = r->Get("abi");
    if (abi && abi->AsText() && base::HasPrefix(*abi->AsText(), commandv0::kV1AbiPrefix)) return true;
  }
  return doc->Get("contributions") != nullptr || doc->Get("browser") != nullptr;
}

Result<CommandV0Manifest> DecodeCommandV0Manifest(std::string_view bytes) {
  auto fields = commandv0::decodeFields(bytes);
  if (!fields) {
    return FailIssue("plugin.manifest_invalid", Wrap(fields.error(), "command-v0 manifest decode").Message());
  }
  if (!fields->schema.empty() || fields->runtime_entries > 0) {
    return FailIssue("plugin.manifest_invalid", "command-v0 manifest carries v1 authority fields");
  }
  fields->manifest.Manifest = std::string(bytes);
  return std::move(fields->manifest);
}

Result<CommandV0Scan> ScanCommandV0(const std::string& root) {
  using namespace commandv0;
  const std::string plugins = root + "/_zar/plugins";
  OwnedFd dir(::open(plugins.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir.fd < 0) {
    if (errno == ENOENT) return CommandV0Scan{};
    return Fail(base::OsErr("open", plugins, errno));
  }
  auto folders = listPluginFolders(dir.fd);
  if (!folders) return Fail(folders.error());

  CommandV0Scan out;
  for (const std::string& folder : *folders) {
    auto manifest = checkFolder(dir.fd, folder);
    if (manifest) {
      out.Manifests.push_back(std::move(*manifest));
      continue;
    }
    const PackageIssue* issue = manifest.error().As<PackageIssue>();
    out.Issues.push_back(CommandV0Issue{folder, issue ? issue->Code : "plugin.manifest_invalid",
                                        issue ? issue->Detail : manifest.error().Message()});
  }
  return out;
}

}  // namespace zar::plugincontract::legacy
