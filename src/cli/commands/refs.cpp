#include "cli/commands/refs.h"

#include <cerrno>
#include <optional>
#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/refs/project_refs.h"
#include "base/context.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kRefsUsage = "zar: usage: zar [--root PATH] refs PATH [--json]\n";
constexpr std::string_view kCheckUsage = "zar: usage: zar refs check [SCOPE] [--json]\n";
constexpr std::string_view kRepairUsage =
    "zar: usage: zar refs repair SOURCE LOCATION OLD_TARGET NEW_TARGET [--version SHA] [--json]\n";

int bare(std::ostream& err, const Error& e) {
  err << e.Message() << "\n";
  return 1;
}

// writeJSON with the failure printed bare, as every refs error is.
template <class T>
int writeBareJSON(std::ostream& out, std::ostream& err, const T& v) {
  auto encoded = json::EncodeIndentedLine(v);
  if (!encoded) return bare(err, encoded.error());
  errno = 0;
  out.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  out.flush();
  if (!out) return bare(err, base::OsErr("write", "stdout", errno != 0 ? errno : EIO));
  return 0;
}

}  // namespace

int cmdRefs(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (!args.empty() && args[0] == "check") return cmdRefsCheck(out, err, root, args.subspan(1));
  if (!args.empty() && args[0] == "repair") return cmdRefsRepair(out, err, root, args.subspan(1));
  bool json = false;
  std::vector<std::string> pos;
  if (!jsonAndWords(err, args, json, pos)) return 2;
  if (pos.size() != 1) {
    err << kRefsUsage;
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto refs = eng->Refs().InboundRefs(base::Context::Background(), pos[0]);
  if (!refs) return bare(err, refs.error());
  if (json) return writeBareJSON(out, err, *refs);
  for (const files::InboundRef& r : *refs) {
    out << r.Via << "\t" << r.Path << (r.Label.empty() ? "" : " " + r.Label) << "\t" << r.State << "\n";
  }
  return 0;
}

int cmdRefsCheck(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::optional<std::string> scope;
  auto take_scope = [&scope](const std::string& w) -> Status {
    if (scope) return Fail("a second scope");
    scope = w;
    return {};
  };
  // An unknown flag and a second scope both answer with the usage line.
  if (!Flags().Switch("--json", json).Words(take_scope).Read(args)) {
    err << kCheckUsage;
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto broken = eng->Refs().BrokenRefs(base::Context::Background(), scope.value_or(""));
  if (!broken) return bare(err, broken.error());
  if (json) {
    if (writeBareJSON(out, err, *broken) != 0) return 1;
  } else {
    for (const files::InboundRef& r : *broken) {
      out << r.State << "\t" << r.Path << "\t" << r.Location << "\t" << r.Target << "\t" << r.Via << "\n";
    }
  }
  return broken->empty() ? 0 : 1;
}

int cmdRefsRepair(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::string version;
  std::vector<std::string> pos;
  auto read =
      Flags().Switch("--json", json).Value("--version", version, Joined::Refused).Words(pos).Read(args);
  if (!read) return failWith(err, read.error(), 2);
  if (pos.size() != 4) {
    err << kRepairUsage;
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();
  if (version.empty()) {
    auto current = eng->Refs().ReferenceVersion(ctx, pos[0]);
    if (!current) return bare(err, current.error());
    version = std::move(*current);
  }
  auto [saved, st] = eng->Refs().RepairRef(ctx, pos[0], pos[1], pos[2], pos[3], version);
  if (!st) return bare(err, st.error());
  if (json) return writeBareJSON(out, err, saved);
  out << saved.Path << "\t" << saved.Version << "\n";
  return 0;
}

int runRefs(const Invocation& inv) { return cmdRefs(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
