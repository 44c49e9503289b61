#include "project/init.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/defaultfile.h"
#include "embedded/embedded.h"
#include "files/index/errors.h"
#include "project/project.h"

namespace zar::project {
namespace {

constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#6b6b6b" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2.5l8.25 4.75v9.5L12 21.5l-8.25-4.75v-9.5z"/></svg>
)";

constexpr std::string_view kAbout =
    "# zar\n\nA project-local file-system engine: its command line and HTTP API call one core.\n"
    "This UI is the engine in a browser.\n";

constexpr std::string_view kTheme = R"(/*
 * Project theme for the zar interface. Supported custom properties:
 *   --zar-font       the interface typeface
 *   --zar-accent     links and a few highlights
 *   --zar-header-bg  the top bar; for dark mode, set a dark value under
 *                    [data-mantine-color-scheme="dark"]
 * About copy is wrapped in the class .zar-about-md, with the same heading
 * and paragraph classes as the Markdown preview. Tables, menus and layout
 * are not a stable surface and may change between versions.
 * zar never overwrites this file once it exists.
 */
:root {
  /* --zar-font: Georgia, "Times New Roman", serif; */
  /* --zar-accent: #c0392b; */
  /* --zar-header-bg: #111111; */
}
)";


// Writes a file that must not exist yet: the bytes go to a temporary file that is
// then renamed without replacing, so a file that appeared meanwhile is kept and a
// crash never leaves a half-written brand or configuration file in place.
Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  std::string suffix = ZAR_TRY(base::RandomHex(16));
  std::string tmp = base::Join(base::Dir(path), "." + base::Base(path) + ".new-" + suffix);
  ZAR_CHECK(base::WriteFileAtomic(tmp, data, mode));
  auto moved = base::RenameNoReplace(tmp, path);
  if (!moved) {
    (void)::unlink(tmp.c_str());
    if (moved.error().Is(base::ErrExist)) return {};
    return moved;
  }
  return {};
}

// Writes data at path unless anything at all (looked up without following links) is there.
Status writeIfAbsent(const std::string& path, std::string_view data) {
  auto info = base::Lstat(path);
  if (info) return {};
  if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
  return writeNew(path, data, 0644);
}

Status ensureAuthored(const std::string& root, std::string_view name, std::string_view builtin) {
  return writeIfAbsent(base::Join(FrontDir(root), name), builtin);
}

Result<std::string> readAuthored(const std::string& root, std::string_view name, size_t limit,
                                 std::string_view builtin) {
  std::string path = base::Join(FrontDir(root), name);
  auto info = base::Lstat(path);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return std::string(builtin);
    return Fail(info.error());
  }
  // A link is refused even when it points inside the project: the served bytes
  // must be the file the user put there, not whatever a link later names.
  if (!info->IsRegular()) return Fail(files::ErrPathEscapes);
  if (static_cast<uint64_t>(info->size) > limit) return Fail(Errorf("%s larger than %d bytes", name, limit));
  auto data = base::ReadFileLimited(path, limit);
  if (!data) {
    if (data.error().Is(base::ErrTooLarge)) return Fail(Errorf("%s larger than %d bytes", name, limit));
    return Fail(data.error());
  }
  if (data->empty()) return std::string(builtin);
  return std::move(*data);
}

}  // namespace

config::Server InitOptions::server() const {
  config::Config defaults = config::Defaults();
  config::Server s;
  std::string_view host = base::TrimSpace(Host);
  s.Host = host.empty() ? defaults.Server.Host : std::string(host);
  s.Port = Port > 0 ? Port : defaults.Server.Port;
  s.OpenBrowser = OpenBrowser;
  s.ReadOnly = ReadOnly;
  return s;
}

InitOptions DefaultInitOptions(const std::string& folder) {
  config::Config defaults = config::Defaults();
  InitOptions opts;
  opts.Name = "project";
  if (auto abs = base::Abs(folder)) {
    std::string last = base::Base(*abs);
    if (!last.empty() && last != "." && last != "/" && last != "\\") opts.Name = last;
  }
  opts.Host = defaults.Server.Host;
  opts.Port = defaults.Server.Port;
  opts.ReadOnly = defaults.Server.ReadOnly;
  // Not the configuration default: a project created without questions should
  // not open a browser every time it is served.
  opts.OpenBrowser = false;
  return opts;
}

InitResult InitWith(const std::string& folder, const InitOptions& opts) {
  auto abs = base::Abs(folder);
  if (!abs) return {"", Fail(abs.error())};
  std::string root = *abs;
  if (auto st = base::MkdirAll(Dir(root), 0755); !st) return {"", st};
  std::string config_path = base::Join(Dir(root), "config.toml");
  auto info = base::Lstat(config_path);
  if (info) {
    if (auto st = config::EnsureMaps(root); !st) return {"", st};
  } else if (info.error().Is(base::ErrNotExist)) {
    std::string name(base::TrimSpace(opts.Name));
    if (name.empty()) name = base::Base(root);
    // 0600 from the first byte: the file may later hold sync credentials.
    if (auto st = writeNew(config_path, config::DefaultTOMLWith(name, opts.server()), 0600); !st) return {"", st};
  } else {
    return {"", Fail(info.error())};
  }
  return {root, EnsureBrand(root)};
}

Status EnsureBrand(const std::string& root) {
  ZAR_CHECK(EnsureIcon(root));
  ZAR_CHECK(EnsureAbout(root));
  ZAR_CHECK(EnsureTheme(root));
  return EnsureLayouts(root);
}

Status EnsureIcon(const std::string& root) { return ensureAuthored(root, "icon.svg", kIcon); }
Status EnsureAbout(const std::string& root) { return ensureAuthored(root, "about.md", kAbout); }
Status EnsureTheme(const std::string& root) { return ensureAuthored(root, "theme.css", kTheme); }

Status EnsureLayouts(const std::string& root) {
  std::string_view prefix = kBuiltinLayoutsPrefix;
  std::string dest = base::Join(FrontDir(root), "layouts");
  for (std::string_view path : embedded::List(prefix)) {
    auto data = embedded::Find(path);
    if (!data) return Fail(base::OsErr("open", path, ENOENT));
    ZAR_CHECK(writeIfAbsent(base::Join(dest, path.substr(prefix.size())), *data));
  }
  return {};
}

Result<std::string> ReadIcon(const std::string& root) { return readAuthored(root, "icon.svg", kBrandFileLimit, kIcon); }
Result<std::string> ReadAbout(const std::string& root) {
  return readAuthored(root, "about.md", kBrandFileLimit, kAbout);
}
Result<std::string> ReadTheme(const std::string& root) {
  return readAuthored(root, "theme.css", kBrandFileLimit, kTheme);
}

std::string DefaultIcon() { return std::string(kIcon); }
std::string DefaultAbout() { return std::string(kAbout); }
std::string DefaultTheme() { return std::string(kTheme); }

}  // namespace zar::project
