#include "cli/commands/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "app/engine.h"
#include "app/executable/operations.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/not_found.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::cli {

namespace {

constexpr std::string_view kExecutableUsage = "zar: usage: zar executable status|inspect|extract|poster\n";
constexpr std::string_view kStatusUsage = "zar: usage: zar executable status [--json]\n";
constexpr std::string_view kInspectUsage = "zar: usage: zar executable inspect PATH [--json]\n";
constexpr std::string_view kExtractUsage = "usage: zar executable extract PATH --entry ID --as FORMAT --out DEST";
constexpr std::string_view kPosterUsage = "usage: zar executable poster PATH [--entry ID] [--profile ID] --out FILE";

// One value flag of a subcommand and the field it fills.
template <class Args>
struct execFlag {
  std::string_view name;
  std::string Args::*field;
};

// Reads words left to right: a flag takes the next word whatever it is, or its text
// after "="; a word without a leading "-" is the one PATH.
template <class Args, size_t N>
Result<Args> parseExecutableWords(std::span<const std::string> args, const std::array<execFlag<Args>, N>& flags,
                                  std::string_view usage) {
  Args out;
  bool have_path = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    if (!w.starts_with("-")) {
      if (have_path) return Fail(std::string(usage));
      out.Path = w;
      have_path = true;
      continue;
    }
    const size_t eq = w.find('=');
    const std::string_view name = std::string_view(w).substr(0, eq);
    const execFlag<Args>* flag = nullptr;
    for (const execFlag<Args>& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return Fail(std::string(usage));
    if (eq != std::string::npos) {
      out.*(flag->field) = w.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) return Fail(std::string(usage));
      out.*(flag->field) = args[++i];
    }
  }
  return out;
}

base::Context background() { return base::Context::Background(); }

int executableStatus(std::ostream& out, std::ostream& err, EngineScope& eng, std::span<const std::string> words,
                     bool json) {
  if (words.size() != 1) {
    err << kStatusUsage;
    return 2;
  }
  auto caps = eng->ExecutableOps().ExecutableCapabilities(background());
  if (!caps) return failWith(err, caps.error(), 1);
  if (json) return writeJSON(out, err, *caps);
  writeExecutableStatus(out, *caps);
  return 0;
}

int executableInspect(std::ostream& out, std::ostream& err, EngineScope& eng, std::span<const std::string> words,
                      bool json) {
  if (words.size() != 2) {
    err << kInspectUsage;
    return 2;
  }
  const std::string path = files::MustSlash(words[1]);
  auto traced = eng->ExecutableOps().InspectExecutableTraced(background(), path);
  if (!traced) return failWith(err, namedNotFound(*eng, traced.error(), {&path, 1}), 1);
  if (json) return writeJSON(out, err, traced->Manifest);
  writeExecutableInspect(out, traced->Manifest);
  return 0;
}

int executableExtract(std::ostream& out, std::ostream& err, EngineScope& eng, std::span<const std::string> words) {
  auto args = parseExecutableExtract(words.subspan(1));
  if (!args) return failWith(err, args.error(), 2);
  const std::string dest = files::MustSlash(args->Dest);
  if (int refused = refuseProjectDest(err, *eng, dest); refused != 0) return refused;
  const std::string program = files::MustSlash(args->Path);
  // The current digest is quoted back, so an extraction never takes entries from a file
  // that changed after this look at it.
  auto traced = eng->ExecutableOps().InspectExecutableTraced(background(), program);
  if (!traced) return failWith(err, traced.error(), 1);
  auto wrote = eng->ExecutableOps().ExtractExecutable(background(), program, traced->Manifest.Source.SHA256,
                                                      args->Entry, args->As, dest, false);
  if (!wrote) return failWith(err, wrote.error(), 1);
  out << dest << "\n";
  return 0;
}

int executablePoster(std::ostream& out, std::ostream& err, EngineScope& eng, std::span<const std::string> words) {
  auto args = parseExecutablePoster(words.subspan(1));
  if (!args) return failWith(err, args.error(), 2);
  if (int refused = refuseHostDest(err, args->Out); refused != 0) return refused;
  const std::string program = files::MustSlash(args->Path);
  auto traced = eng->ExecutableOps().InspectExecutableTraced(background(), program);
  if (!traced) return failWith(err, traced.error(), 1);
  const executable::Manifest& m = traced->Manifest;
  std::string profile = args->Profile.empty() ? std::string(base::TrimSpace(m.Poster.Profile)) : args->Profile;
  if (profile.empty()) {
    err << "zar: profile id required (--profile)\n";
    return 2;
  }
  std::string artifacts;
  for (const executable::LaunchProfile& p : m.LaunchProfiles) {
    if (p.ID == profile) {
      artifacts = p.ArtifactsRevision;
      break;
    }
  }
  auto poster = eng->ExecutableOps().ExecutablePoster(background(), program, m.Source.SHA256, profile, args->Entry,
                                                      artifacts);
  if (!poster) return failWith(err, poster.error(), 1);
  if (Status wrote = writeHostFileExclusive(args->Out, poster->Data); !wrote) return failWith(err, wrote.error(), 1);
  if (!poster->Warning.empty()) err << "zar: " << poster->Warning << "\n";
  out << args->Out << "\n";
  return 0;
}

}  // namespace

Result<ExecutableExtractArgs> parseExecutableExtract(std::span<const std::string> args) {
  static constexpr std::array<execFlag<ExecutableExtractArgs>, 3> kFlags = {{
      {"--entry", &ExecutableExtractArgs::Entry},
      {"--as", &ExecutableExtractArgs::As},
      {"--out", &ExecutableExtractArgs::Dest},
  }};
  ExecutableExtractArgs got = ZAR_TRY(parseExecutableWords(args, kFlags, kExtractUsage));
  if (got.Path.empty() || got.Entry.empty() || got.As.empty() || got.Dest.empty()) {
    return Fail(std::string(kExtractUsage));
  }
  return got;
}

Result<ExecutablePosterArgs> parseExecutablePoster(std::span<const std::string> args) {
  static constexpr std::array<execFlag<ExecutablePosterArgs>, 3> kFlags = {{
      {"--entry", &ExecutablePosterArgs::Entry},
      {"--profile", &ExecutablePosterArgs::Profile},
      {"--out", &ExecutablePosterArgs::Out},
  }};
  ExecutablePosterArgs got = ZAR_TRY(parseExecutableWords(args, kFlags, kPosterUsage));
  if (got.Path.empty() || got.Out.empty()) return Fail(std::string(kPosterUsage));
  return got;
}

int refuseProjectDest(std::ostream& err, app::Engine& eng, std::string_view path) {
  std::string clean = files::MustSlash(path);
  if (clean.empty()) return failWith(err, files::ErrProjectRoot, 1);
  if (clean == ".." || clean.starts_with("../") || clean.find("/../") != std::string::npos) {
    return failWith(err, files::ErrPathEscapes, 1);
  }
  // A volume prefix is set aside: the test is on the path below the volume.
  std::string rel = clean;
  if (rel.starts_with("@")) {
    size_t slash = rel.find('/');
    rel = slash == std::string::npos ? std::string() : rel.substr(slash + 1);
    if (rel.empty()) return failWith(err, files::ErrProjectRoot, 1);
  }
  if (files::isReservedHomeRel(rel)) return failWith(err, files::ErrReservedPath, 1);
  const std::string abs = files::AbsFromRel(eng.Root, rel);
  if (!files::WithinVolume(eng.Root, abs)) return failWith(err, files::ErrPathEscapes, 1);
  Result<base::FileInfo> there = base::Lstat(abs);
  if (there) {
    err << "zar: file exists: " << clean << "\n";
    return 1;
  }
  if (there.error().Is(base::ErrNotExist)) return 0;
  return failWith(err, there.error(), 1);
}

int refuseHostDest(std::ostream& err, const std::string& path) {
  Result<base::FileInfo> there = base::Lstat(path);
  if (there) {
    err << "zar: file exists: " << path << "\n";
    return 1;
  }
  if (there.error().Is(base::ErrNotExist)) return 0;
  return failWith(err, there.error(), 1);
}

Status writeHostFileExclusive(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(base::OsErr("write", path, code));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

void writeExecutableStatus(std::ostream& out, const executable::Status& s) {
  out << "executionEnabled: " << (s.ExecutionEnabled ? "true" : "false") << "\n";
  out << "automaticPosters: " << (s.AutomaticPosters ? "true" : "false") << "\n";
  if (!s.Providers.empty()) {
    std::vector<std::string> ids;
    for (const executable::ProviderInfo& p : s.Providers) ids.push_back(p.ID);
    out << "providers: " << base::JoinStrings(ids, ", ") << "\n";
  }
  for (const executable::EngineInfo& e : s.Engines) {
    out << "engine " << e.ID << ": " << (e.Available ? "available" : "unavailable") << "\n";
  }
}

void writeExecutableInspect(std::ostream& out, const executable::Manifest& m) {
  out << m.Schema << "  " << m.Provider.ID << "  " << m.Source.Path << "\n";
  out << "source " << m.Source.SHA256 << "\n";
  if (!m.Entries.empty()) {
    out << "entries: " << m.Entries.size() << "\n";
    for (const executable::Entry& e : m.Entries) out << "  " << e.ID << "  " << e.Name << "\n";
  }
  if (!m.Warnings.empty()) out << "warnings: " << m.Warnings.size() << "\n";
}

int cmdExecutable(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  const std::vector<std::string> words = withoutJSONSwitch(args, json);
  if (words.empty()) {
    err << kExecutableUsage;
    return 2;
  }
  const std::string& sub = words[0];
  if (sub != "status" && sub != "inspect" && sub != "extract" && sub != "poster") {
    err << "zar: unknown executable command " << base::Quote(sub) << "\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const std::span<const std::string> rest(words);
  if (sub == "status") return executableStatus(out, err, eng, rest, json);
  if (sub == "inspect") return executableInspect(out, err, eng, rest, json);
  if (sub == "extract") return executableExtract(out, err, eng, rest);
  return executablePoster(out, err, eng, rest);
}

int runExecutable(const Invocation& inv) { return cmdExecutable(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
