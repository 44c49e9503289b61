#include "cli/commands/user.h"

#include <ostream>

#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/prompt.h"
#include "project/project.h"
#include "users/users.h"

namespace zar::cli {

namespace {

// A password line longer than this is a pasted file, not a password.
constexpr size_t kPasswordLineLimit = 64 * 1024;

int report(std::ostream& err, const Error& e, int code) {
  err << "zar: " << e.Message() << "\n";
  return code;
}

int userUsage(std::ostream& err, std::string_view text) {
  err << "zar: usage: " << text << "\n";
  return 2;
}

int userList(std::ostream& out, std::ostream& err, const std::string& root) {
  auto f = users::Load(root);
  if (!f) return report(err, f.error(), 1);
  for (const users::User& u : f->Users) {
    out << u.Name << "\t" << (u.Role.empty() ? std::string("-") : u.Role) << "\t"
        << base::JoinStrings(users::Strings(u.Capabilities()), ",") << "\n";
  }
  return 0;
}

int userAdd(std::ostream& out, std::ostream& err, int in_fd, const std::string& root, const UserArgs& a) {
  auto name = users::CheckName(a.positional[1]);
  if (!name) return report(err, name.error(), 2);
  std::string role;
  std::vector<std::string> caps;
  if (a.admin) {
    role = "admin";
  } else if (!a.allow.empty()) {
    auto parsed = users::ParseCaps(splitCaps(a.allow));
    if (!parsed) return report(err, parsed.error(), 2);
    caps = users::Strings(*parsed);
  }
  auto password = readNewPassword(err, in_fd, a.password_stdin);
  if (!password) return report(err, password.error(), 1);
  auto hash = users::HashPassword(*password);
  if (!hash) return report(err, hash.error(), 1);
  auto lock = users::Lock(root);
  if (!lock) return report(err, lock.error(), 1);
  auto f = users::Load(root);
  if (!f && !f.error().Is(users::ErrNoUsers)) return report(err, f.error(), 1);
  users::File file = f ? std::move(*f) : users::File{};
  users::User u;
  u.Name = *name;
  u.Hash = std::move(*hash);
  u.Role = std::move(role);
  u.Allow = std::move(caps);
  if (auto st = file.Add(std::move(u)); !st) return report(err, st.error(), 1);
  if (auto st = users::Save(root, file); !st) return report(err, st.error(), 1);
  out << "added user " << *name << "\n";
  return 0;
}

// The accounts whose password passwd changes for name.
Result<users::File> passwdAccounts(const std::string& root, const std::string& name) {
  auto f = users::Load(root);
  if (f) return std::move(*f);
  if (!f.error().Is(users::ErrNoUsers) || name != "admin") return Fail(f.error());
  // Without accounts this is how the first administrator is made.
  users::File file;
  users::User admin;
  admin.Name = "admin";
  admin.Role = "admin";
  file.Users.push_back(std::move(admin));
  return file;
}

int userPasswd(std::ostream& out, std::ostream& err, int in_fd, const std::string& root, const UserArgs& a) {
  const std::string& name = a.positional[1];
  // Read once before the prompt, so that a missing file fails before a password is typed.
  if (auto early = passwdAccounts(root, name); !early) return report(err, early.error(), 1);
  auto password = readNewPassword(err, in_fd, a.password_stdin);
  if (!password) return report(err, password.error(), 1);
  // Read again under the lock, never held while the user types.
  auto lock = users::Lock(root);
  if (!lock) return report(err, lock.error(), 1);
  auto f = passwdAccounts(root, name);
  if (!f) return report(err, f.error(), 1);
  users::File file = std::move(*f);
  if (auto st = file.SetPassword(name, *password); !st) return report(err, st.error(), 1);
  if (auto st = users::Save(root, file); !st) return report(err, st.error(), 1);
  out << "updated password for " << name << "\n";
  return 0;
}

int userRemove(std::ostream& out, std::ostream& err, const std::string& root, const UserArgs& a) {
  const std::string& name = a.positional[1];
  auto lock = users::Lock(root);
  if (!lock) return report(err, lock.error(), 1);
  auto f = users::Load(root);
  if (!f) return report(err, f.error(), 1);
  if (auto st = f->Remove(name); !st) return report(err, st.error(), 1);
  if (auto st = users::Save(root, *f); !st) return report(err, st.error(), 1);
  out << "removed user " << name << "\n";
  return 0;
}

}  // namespace

int cmdUser(std::ostream& out, std::ostream& err, int in_fd, const std::string& root,
            std::span<const std::string> args) {
  UserArgs a;
  auto read = Flags()
                  .Switch("--password-stdin", a.password_stdin)
                  .Switch("--admin", a.admin)
                  .Value("--allow", a.allow)
                  .Words(a.positional)
                  .Read(args);
  if (!read) return report(err, read.error(), 2);
  if (a.positional.empty()) {
    err << "zar: usage: zar user add|passwd|rm|list\n";
    return 2;
  }
  auto wd = base::Abs(".");
  if (!wd) return report(err, wd.error(), 1);
  auto found = project::Discover(*wd, root);
  if (!found) return report(err, found.error(), 1);

  const std::string& sub = a.positional[0];
  size_t n = a.positional.size();
  if (sub == "rm") {
    if (n != 2) return userUsage(err, "zar user rm NAME");
    return userRemove(out, err, *found, a);
  }
  if (sub == "add") {
    if (n != 2) return userUsage(err, "zar user add NAME [--admin] [--allow CAP,...] [--password-stdin]");
    return userAdd(out, err, in_fd, *found, a);
  }
  if (sub == "list") {
    if (n != 1) return userUsage(err, "zar user list");
    return userList(out, err, *found);
  }
  if (sub == "passwd") {
    if (n != 2) return userUsage(err, "zar user passwd NAME [--password-stdin]");
    return userPasswd(out, err, in_fd, *found, a);
  }
  err << "zar: unknown user command " << base::Quote(sub) << "\n";
  return 2;
}

std::vector<std::string> splitCaps(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& part : base::Split(value, ",")) {
    std::string_view t = base::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<std::string> readNewPassword(std::ostream& err, int in_fd, bool from_stdin) {
  if (from_stdin) {
    auto line = readPlainLine(in_fd, kPasswordLineLimit);
    if (!line) return Fail(Wrap(line.error(), "read password"));
    if (line->empty()) return Fail(users::ErrEmptyPassword);
    return std::move(*line);
  }
  std::string first = ZAR_TRY(promptPassword(err, in_fd, "Password: "));
  std::string again = ZAR_TRY(promptPassword(err, in_fd, "Again: "));
  if (first != again) return Fail("passwords do not match");
  if (first.empty()) return Fail(users::ErrEmptyPassword);
  return first;
}

Result<std::string> promptPassword(std::ostream& err, int in_fd, std::string_view prompt) {
  if (!isConsole(in_fd)) return Fail("stdin is not a terminal; use --password-stdin");
  return readHiddenLine(err, in_fd, prompt);
}

int runUser(const Invocation& inv) { return cmdUser(inv.out, inv.err, inv.in_fd, inv.root, inv.args); }

}  // namespace zar::cli
