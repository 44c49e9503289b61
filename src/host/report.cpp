#include "host/report.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "platform/desktop.h"
#include "platform/detach.h"
#include "platform/process.h"

namespace zar::host {

namespace {

struct Found {
  std::string path;
  bool present = false;
};

// One catalogue row.
struct spec {
  std::string id, name, note, kind;
  bool folders = false;
  std::vector<std::string> exts, names, args;
  std::string plugin;
  std::function<Found()> find;
  std::function<Status(const std::string& exe, const std::string& abs)> spawn;
};

Found firstOnPath(const std::vector<std::string>& names) {
  const std::vector<std::string> env = platform::CurrentEnvironment();
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (auto p = platform::LookPath(n, env)) return {*p, true};
  }
  return {};
}

Status startProcess(const std::string& exe, std::vector<std::string> args) {
  // No shell between us and the program: a declared argument or a file name holding
  // quotes, semicolons or spaces reaches the program as one word, never as a command.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(exe);
  for (std::string& a : args) argv.push_back(std::move(a));
  auto pid = platform::StartDetached(argv, platform::CurrentEnvironment(), "", "");
  if (!pid) return Fail(pid.error());
  return {};
}

Found resolve(const spec& s) { return s.find ? s.find() : firstOnPath(s.names); }

Status run(const spec& s, const std::string& exe, const std::string& abs) {
  if (s.spawn) return s.spawn(exe, abs);
  std::vector<std::string> args = s.args;
  args.push_back(abs);
  return startProcess(exe, std::move(args));
}

const std::vector<std::string>& mediaExts() {
  static const std::vector<std::string> exts = {".mp4", ".mkv", ".webm", ".mov", ".avi", ".m4v", ".mp3",
                                                ".wav", ".flac", ".ogg", ".m4a", ".aac", ".opus"};
  return exts;
}

spec opener(std::string id, std::string name, std::string note, bool folders, std::vector<std::string> names,
            std::vector<std::string> exts) {
  spec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.note = std::move(note);
  s.kind = "opener";
  s.folders = folders;
  s.names = std::move(names);
  s.exts = std::move(exts);
  return s;
}

// The built-in rows, with Linux program names; the lists are built afresh each time.
std::vector<spec> openers() {
  std::vector<spec> out;
  spec desktop = opener("desktop", "Default application", "the desktop opener", true, {"xdg-open"}, {});
  desktop.find = [] {
    Found f = firstOnPath({"xdg-open"});
    if (!f.present) f.path = "xdg-open";
    f.present = true;
    return f;
  };
  desktop.spawn = [](const std::string& exe, const std::string& abs) {
    return platform::OpenInDesktop(abs, platform::DesktopCommands{.opener = exe});
  };
  out.push_back(std::move(desktop));
  out.push_back(opener("code", "Visual Studio Code", "editor", true, {"code"}, {}));
  out.push_back(opener("cursor", "Cursor", "editor", true, {"cursor"}, {}));
  out.push_back(opener("gimp", "GIMP", "image editor", false, {"gimp", "gimp-2.10", "gimp-3"},
                       {".png", ".jpg", ".jpeg", ".gif", ".webp", ".tif", ".tiff", ".bmp", ".heic", ".heif", ".avif",
                        ".ico", ".svg", ".jxl"}));
  out.push_back(opener("inkscape", "Inkscape", "vector editor", false, {"inkscape"},
                       {".svg", ".svgz", ".pdf", ".eps", ".ai", ".png"}));
  out.push_back(opener("libreoffice", "LibreOffice", "office suite", false, {"soffice", "libreoffice"},
                       {".odt", ".ods", ".odp", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".rtf"}));
  out.push_back(opener("blender", "Blender", "3D editor", false, {"blender"},
                       {".blend", ".obj", ".fbx", ".stl", ".glb", ".gltf"}));
  out.push_back(opener("vlc", "VLC", "media player", false, {"vlc"}, mediaExts()));
  out.push_back(opener("mpv", "mpv", "media player", false, {"mpv"}, mediaExts()));
  return out;
}

// A module file named by a variable: present when it is a regular file.
spec moduleRow(std::string id, std::string name, std::string note, const char* var, bool built_in) {
  spec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.note = std::move(note);
  s.kind = "module";
  std::string value = var != nullptr && std::getenv(var) != nullptr ? std::getenv(var) : "";
  s.find = [value, built_in]() -> Found {
    if (value.empty()) return built_in ? Found{"built-in", true} : Found{};
    struct stat st {};
    bool regular = ::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return {value, regular};
  };
  return s;
}

std::vector<spec> modules() {
  std::vector<spec> out;
  // serve stop reads /proc where the design asked for tasklist; the row keeps its id and
  // reports whether that source can be read.
  spec procs;
  procs.id = "tasklist";
  procs.name = "tasklist";
  procs.kind = "helper";
  procs.note = "used by zar serve stop to see whether a pid is still running";
  procs.find = []() -> Found {
    bool readable = ::access("/proc/self/cmdline", R_OK) == 0;
    return {"/proc", readable};
  };
  out.push_back(std::move(procs));
  out.push_back(moduleRow("ffmpeg-module", "FFmpeg module",
                          "WebAssembly ffmpeg; ZAR_FFMPEG_MODULE replaces the built-in copy", "ZAR_FFMPEG_MODULE",
                          true));
  out.push_back(moduleRow("gs-module", "Ghostscript module",
                          "operator-supplied WASM; PostScript stays off until this loads", "ZAR_GS_MODULE", false));
  out.push_back(moduleRow("vision-helper", "Vision helper",
                          "operator-supplied WASM; Labels source helper stays off until this loads", "ZAR_VISION_HELPER",
                          false));
  return out;
}

std::vector<spec> mergedCatalog(const std::vector<PluginOpener>& plugin_openers) {
  std::vector<spec> out = openers();
  for (const PluginOpener& p : plugin_openers) {
    spec s;
    s.id = p.ID;
    s.name = p.Name;
    s.note = p.Note.empty() && !p.PluginID.empty() ? "from plugin " + p.PluginID : p.Note;
    s.kind = "opener";
    s.folders = p.Folders;
    s.exts = p.Exts;
    s.names = p.Names;
    s.args = p.Args;
    s.plugin = p.PluginID;
    out.push_back(std::move(s));
  }
  for (spec& m : modules()) out.push_back(std::move(m));
  return out;
}

Entry probeSpec(const spec& s) {
  Found f = resolve(s);
  Entry e;
  e.ID = s.id;
  e.Name = s.name;
  e.Kind = s.kind;
  e.Note = s.note;
  e.Exts = s.exts;
  e.Folders = s.folders;
  e.Present = f.present;
  e.Path = f.path;
  e.PluginID = s.plugin;
  return e;
}

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

bool matchesExt(const std::vector<std::string>& exts, std::string_view rel) {
  if (exts.empty()) return true;
  size_t sep = rel.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? rel : rel.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLowerAscii(name.substr(dot));
  for (const std::string& e : exts) {
    if (e == ext) return true;
  }
  return false;
}

struct Target {
  std::string abs;
  bool dir = false;
};

Result<Target> resolveAbs(const std::string& root, std::string_view rel) {
  std::string abs = files::AbsFromRel(root, files::MustSlash(rel));
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  auto info = base::Lstat(abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(info.error());
  }
  return Target{abs, info->IsDir()};
}

Error appError(const Sentinel& s, std::string_view app) { return Errorf("%w: %s", s, app); }

}  // namespace

std::pair<std::string, std::string> workersValue(int workers, int procs) {
  const std::string note = "ceiling for media child processes";
  if (workers < 0) return {"in-process", "negative [jobs] workers keeps media work in the server"};
  if (workers > 0) return {std::to_string(workers), note};
  int n = std::clamp(procs / 2, 1, 4);
  return {std::to_string(n) + " (auto)", note};
}

std::vector<Entry> Report(const std::string& root, int jobs_workers, const std::vector<PluginOpener>& plugin_openers) {
  std::vector<Entry> out;
  for (const spec& s : mergedCatalog(plugin_openers)) out.push_back(probeSpec(s));
  const int procs = processors();
  out.push_back(Entry{"cpu-cores", "CPU cores", "runtime", true, "", std::to_string(procs), "what this process sees",
                      {}, false, ""});
  auto [value, note] = workersValue(jobs_workers, procs);
  out.push_back(Entry{"jobs-workers", "Job workers", "runtime", true, "", value, note, {}, false, ""});
  const std::string cache = base::Join(root, ".zevarizov", "cache", "wasm");
  auto names = base::ReadDirNames(cache);
  out.push_back(Entry{"wasm-cache", "WASM cache", "runtime", names && !names->empty(), cache, "",
                      "compiled ffmpeg and pdfium; deleting it costs one slow start", {}, false, ""});
  return out;
}

Status Open(const std::string& root, std::string_view rel, std::string_view app_in,
            const std::vector<PluginOpener>& plugin_openers) {
  const std::string app = app_in.empty() ? std::string("desktop") : std::string(app_in);
  std::vector<spec> catalog = mergedCatalog(plugin_openers);
  const spec* row = nullptr;
  for (const spec& s : catalog) {
    if (s.id == app) {
      row = &s;
      break;
    }
  }
  if (row == nullptr) return Fail(appError(ErrUnknownApp, app));
  if (row->kind != "opener") return Fail(appError(ErrCannotOpen, app));
  Found exe = resolve(*row);
  if (!exe.present) return Fail(appError(ErrNotPresent, app));
  Target t = ZAR_TRY(resolveAbs(root, rel));
  if (t.dir) {
    if (!row->folders) return Fail(appError(ErrWrongFile, app));
  } else if (!matchesExt(row->exts, rel)) {
    return Fail(appError(ErrWrongFile, app));
  }
  return run(*row, exe.path, t.abs);
}

Status Reveal(const std::string& abs) {
  auto info = base::Lstat(abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(info.error());
  }
  // The file manager is reached over the session bus, else through the desktop opener of the folder.
  Found any = firstOnPath({"gdbus", "dbus-send", "xdg-open"});
  if (!any.present) return Fail(Errorf("%w: desktop opener", ErrNotPresent));
  if (info->IsDir()) return platform::OpenInDesktop(abs);
  return platform::RevealInFileManager(abs);
}

}  // namespace zar::host
