#include "platform/desktop.h"

#include <filesystem>
#include <system_error>

#include "platform/detach.h"
#include "platform/process.h"

namespace zar::platform {

namespace {

// A file manager answers ShowItems at once; a bus that hangs must not hang us.
constexpr std::chrono::seconds kBusTimeout{10};

Result<std::string> absolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errorf("desktop: %q: %s", path, ec.message()));
  return abs.lexically_normal().string();
}

// Ends with success only when the file manager took the request.
Status showItems(const std::string& uri, const std::string& bus, bool gdbus, const std::vector<std::string>& env) {
  SpawnOptions opts;
  // The URI is fully percent-encoded, so no quote, backslash or comma can end the
  // GVariant string or the dbus-send array element early.
  if (gdbus) {
    opts.argv = {bus,
               "call",
               "--session",
               "--dest",
               "org.freedesktop.FileManager1",
               "--object-path",
               "/org/freedesktop/FileManager1",
               "--method",
               "org.freedesktop.FileManager1.ShowItems",
               "['" + uri + "']",
               ""};
  } else {
    opts.argv = {bus,
                 "--session",
                 "--print-reply",
                 "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + uri,
                 "string:"};
  }
  opts.env = env;
  opts.std_in = Stdio::Null();
  opts.std_out = Stdio::Null();
  opts.std_err = Stdio::Null();
  Child child = ZAR_TRY(Spawn(std::move(opts)));
  auto st = ZAR_TRY(child.WaitFor(kBusTimeout));
  if (!st) {
    (void)child.Terminate(std::chrono::milliseconds(200));
    return Fail("desktop: file manager did not answer");
  }
  if (!st->Success()) return Fail(Errorf("desktop: %s: %s", bus, st->String()));
  return {};
}

}  // namespace

std::string FileUri(std::string_view abs_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : abs_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status OpenInDesktop(std::string_view target, const DesktopCommands& cmds) {
  if (target.empty()) return Fail("desktop: open: empty target");
  std::vector<std::string> env = CurrentEnvironment();
  auto opener = LookPath(cmds.opener, env);
  if (!opener) return Fail(Errorf("desktop: open %q: %w", target, opener.error()));
  // The opener would read a leading dash as an option of its own.
  std::string arg(target);
  if (arg[0] == '-') arg = "./" + arg;
  auto pid = StartDetached({*opener, arg}, env, "", "");
  if (!pid) return Fail(Errorf("desktop: open %q: %w", target, pid.error()));
  return {};
}

Status RevealInFileManager(std::string_view path, const DesktopCommands& cmds) {
  if (path.empty()) return Fail("desktop: reveal: empty path");
  std::string abs = ZAR_TRY(absolutePath(path));
  std::vector<std::string> env = CurrentEnvironment();
  Error bus_err("");
  auto bus = LookPath(cmds.bus_call, env);
  bool gdbus = bus.has_value();
  if (!gdbus) bus = LookPath(cmds.bus_send, env);
  if (bus) {
    auto shown = showItems(FileUri(abs), *bus, gdbus, env);
    if (shown) return {};
    bus_err = shown.error();
  } else {
    bus_err = bus.error();
  }
  const std::filesystem::path folder = std::filesystem::path(abs).parent_path();
  auto opened = OpenInDesktop(folder.empty() ? std::string_view("/") : std::string_view(folder.native()), cmds);
  if (opened) return {};
  return Fail(Errorf("desktop: reveal %q: %w", path, Join({bus_err, opened.error()})));
}

}  // namespace zar::platform
