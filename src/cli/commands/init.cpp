#include "cli/commands/init.h"

#include <charconv>
#include <ostream>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/dispatch.h"
#include "cli/format.h"
#include "doctypes/ensure.h"
#include "project/project.h"
#include "users/users.h"

namespace zar::cli {

namespace {

const char* boolWord(bool v) { return v ? "true" : "false"; }

// A decimal port number; a sign is accepted as a decimal integer may carry one.
std::optional<int64_t> parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

int initFail(std::ostream& err, const Error& e) {
  err << "zar: " << e.Message() << "\n";
  return 1;
}

}  // namespace

int cmdInit(std::ostream& out, std::ostream& err, int in_fd) {
  auto wd = base::Abs(".");
  if (!wd) return initFail(err, wd.error());
  auto opts = maybePromptInitOptions(err, *wd, in_fd);
  if (!opts) return initFail(err, opts.error());
  project::InitResult made = initProject(*wd, *opts);
  if (!made.Err) return initFail(err, made.Err.error());
  if (auto st = maybeInitAdminPassword(err, made.Root, in_fd); !st) return initFail(err, st.error());
  out << "Initialized project in " << made.Root << "\n";
  return 0;
}

project::InitResult initProject(const std::string& folder, const project::InitOptions& opts) {
  project::InitResult made = project::InitWith(folder, opts);
  if (made.Err) made.Err = doctypes::Ensure(made.Root);
  return made;
}

Result<project::InitOptions> maybePromptInitOptions(std::ostream& out, const std::string& dir, int in_fd) {
  project::InitOptions defaults = project::DefaultInitOptions(dir);
  auto info = base::Stat(base::Join(project::Dir(dir), "config.toml"));
  // An existing configuration is kept as it is, so there is nothing to ask.
  if (info) return defaults;
  if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
  if (!isConsole(in_fd)) return defaults;
  LineReader in(in_fd);
  return promptInitOptions(in, out, std::move(defaults));
}

Result<project::InitOptions> promptInitOptions(LineReader& in, std::ostream& out, project::InitOptions defaults) {
  project::InitOptions opts = std::move(defaults);
  bool eof = false;
  std::string name = ZAR_TRY(promptInitLine(in, out, eof, "Name", opts.Name));
  if (!name.empty()) opts.Name = std::move(name);
  std::string host = ZAR_TRY(promptInitLine(in, out, eof, "Host", opts.Host));
  if (!host.empty()) opts.Host = std::move(host);
  for (;;) {
    auto answer = promptInitLine(in, out, eof, "Port", std::to_string(opts.Port));
    if (!answer) return Fail(answer.error());
    if (answer->empty()) break;
    if (auto port = parsePort(*answer)) {
      opts.Port = *port;
      break;
    }
    out << "enter a port between 1 and 65535\n";
    if (eof) break;
  }
  opts.OpenBrowser = ZAR_TRY(promptInitBool(in, out, eof, "Open browser", opts.OpenBrowser));
  opts.ReadOnly = ZAR_TRY(promptInitBool(in, out, eof, "Read only", opts.ReadOnly));
  return opts;
}

Result<std::string> promptInitLine(LineReader& in, std::ostream& out, bool& eof, std::string_view label,
                                   std::string_view shown) {
  if (eof) return std::string();
  out << label << " [" << shown << "]: ";
  out.flush();
  Line line = ZAR_TRY(in.ReadLine());
  if (line.eof) eof = true;
  return std::string(base::TrimUnicodeSpace(line.text));
}

Result<bool> promptInitBool(LineReader& in, std::ostream& out, bool& eof, std::string_view label, bool value) {
  for (;;) {
    std::string answer = ZAR_TRY(promptInitLine(in, out, eof, label, boolWord(value)));
    if (answer.empty()) return value;
    if (auto v = parseInitBool(answer)) return *v;
    out << "enter true or false\n";
    if (eof) return value;
  }
}

std::optional<bool> parseInitBool(std::string_view text) {
  std::string t = base::ToLowerAscii(base::TrimUnicodeSpace(text));
  if (t == "1" || t == "y" || t == "yes" || t == "on" || t == "true") return true;
  if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

Status maybeInitAdminPassword(std::ostream& out, const std::string& root, int in_fd) {
  auto loaded = users::Load(root);
  // Existing accounts, whatever they are, are left alone.
  if (loaded) return {};
  if (!loaded.error().Is(users::ErrNoUsers)) return Fail(loaded.error());
  std::string password = ZAR_TRY(promptInitAdminPassword(out, in_fd));
  if (password.empty()) return {};
  return users::WriteAdmin(root, password);
}

Result<std::string> promptInitAdminPassword(std::ostream& out, int in_fd) {
  if (!isConsole(in_fd)) return std::string();
  return readHiddenLine(out, in_fd, "Admin password (empty for no login): ");
}

int runInit(const Invocation& inv) { return cmdInit(inv.out, inv.err, inv.in_fd); }

}  // namespace zar::cli
