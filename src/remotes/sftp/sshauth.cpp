// SSH sign-in for the SFTP transport: the mode of the stored credentials, private key
// files, the SSH agent over its Unix socket, the known_hosts check and the sign-in
// itself on a libssh session.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "remotes/sftp/sftp.h"
#include "remotes/sftp/sshlib.h"

namespace zar::remotes {

namespace {

using Clock = std::chrono::steady_clock;

// The longest key file read: far beyond any real key, short of reading a wrong file whole.
constexpr size_t kMaxKeyFile = size_t{1} << 20;
// The most rounds of keyboard-interactive, and questions in one, a server may ask before
// the sign-in gives up on it.
constexpr int kMaxKbdintRounds = 32;
constexpr int kMaxKbdintQuestions = 64;
// Agent protocol messages.
constexpr uint8_t kAgentFailure = 5;
constexpr uint8_t kAgentRequestIdentities = 11;
constexpr uint8_t kAgentIdentitiesAnswer = 12;
constexpr size_t kMaxAgentAnswer = size_t{256} << 10;

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The base64 body between a PEM-style BEGIN line naming label and its END line.
std::string armoured(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) return {};
  const size_t e = text.find("-----END ", b + begin.size());
  std::string body;
  for (char c : text.substr(b + begin.size(), e == std::string_view::npos ? std::string_view::npos : e - b - begin.size())) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  }
  return body;
}

// Whether the key file says it is encrypted: an OpenSSH key whose cipher is not "none",
// a legacy PEM key with an encryption header, or an encrypted PKCS#8 key.
bool keyFileEncrypted(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  const std::string body = armoured(text, "OPENSSH PRIVATE KEY");
  if (body.empty()) return false;
  auto raw = base::Base64Decode(body);
  if (!raw) return false;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (raw->size() < kMagic.size() + 4 || std::string_view(*raw).substr(0, kMagic.size()) != kMagic) return false;
  const uint32_t n = be32(*raw, kMagic.size());
  if (raw->size() < kMagic.size() + 4 + n) return false;
  return std::string_view(*raw).substr(kMagic.size() + 4, n) != "none";
}

Result<std::string> homeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && pw.pw_dir != nullptr && *pw.pw_dir != '\0') return std::string(pw.pw_dir);
  return Fail(Errorf("sftp: home folder of user %d not found", static_cast<int>(::getuid())));
}

Error agentUnavailable(const std::string& path) {
  return Errorf("sftp: ssh agent %s: %w", path, ErrSSHAgentUnavailable);
}

// Waits up to the deadline for events on fd.
Status waitFor(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(Sprintf("%s: timed out", what));
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Fail(Sprintf("%s: %s", what, std::strerror(errno)));
  }
}

int noPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

const char* methodName(SSHAuthMethod::Kind k) {
  switch (k) {
    case SSHAuthMethod::Kind::Password: return "password";
    case SSHAuthMethod::Kind::KeyboardInteractive: return "keyboard-interactive";
    case SSHAuthMethod::Kind::PublicKey:
    case SSHAuthMethod::Kind::Agent: return "publickey";
  }
  return "";
}

int methodFlag(SSHAuthMethod::Kind k) {
  switch (k) {
    case SSHAuthMethod::Kind::Password: return SSH_AUTH_METHOD_PASSWORD;
    case SSHAuthMethod::Kind::KeyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
    case SSHAuthMethod::Kind::PublicKey:
    case SSHAuthMethod::Kind::Agent: return SSH_AUTH_METHOD_PUBLICKEY;
  }
  return 0;
}

}  // namespace

Result<std::string> resolveSFTPAuthMode(std::string_view mode, std::string_view password) {
  const std::string m = base::ToLowerAscii(base::TrimSpace(mode));
  if (m.empty()) {
    if (base::TrimSpace(password).empty()) return Fail(ErrCredentialsMissing);
    return std::string("password");
  }
  if (m == "password" || m == "key" || m == "agent") return m;
  return Fail(Errorf("sftp: unknown auth mode %q: %w", m, ErrUnknownSSHAuthMode));
}

std::string DisplayAuthMode(std::string_view provider, std::string_view mode, std::string_view password) {
  auto p = NormalizeProvider(provider);
  if (!p || *p != "sftp") return {};
  std::string m = base::ToLowerAscii(base::TrimSpace(mode));
  if (!m.empty()) return m;
  return base::TrimSpace(password).empty() ? std::string() : std::string("password");
}

sshSigner::~sshSigner() {
  if (key_ != nullptr) sshLib()->key_free(key_);
}

bool isPassphraseError(const Error& err) {
  if (err.Is(ErrSSHKeyEncrypted) || err.Is(ErrWrongKeyPassphrase)) return true;
  const std::string text = base::ToLowerAscii(err.Message());
  return text.find("passphrase") != std::string::npos || text.find("decryption password") != std::string::npos;
}

Result<std::shared_ptr<sshSigner>> IdentitySigner(std::string_view raw_path, const std::string& passphrase) {
  const std::string path(base::TrimSpace(raw_path));
  if (path.empty()) return Fail(ErrCredentialsMissing);
  if (path.front() != '/') return Fail(Errorf("sftp: identity file %s must be absolute: %w", path, ErrIdentityNotAbsolute));
  auto text = base::ReadFileLimited(path, kMaxKeyFile);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return Fail(Errorf("sftp: identity file %s: %w", path, ErrIdentityNotFound));
    return Fail(Errorf("sftp: identity file %s: %w", path, text.error()));
  }
  const sshApi& api = *ZAR_TRY(sshFunctions());
  ssh_key key = nullptr;
  // Without a passphrase the parser would ask for one on the terminal: the callback
  // answers that there is none.
  const int rc = api.import_privkey(text->c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), noPassphrase,
                                    nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    Error parsed = keyFileEncrypted(*text) ? Error(ErrSSHKeyEncrypted)
                   : text->find("-----BEGIN ") == std::string::npos
                       ? Error("ssh: no key found")
                       : Error("ssh: cannot read the private key");
    if (isPassphraseError(parsed)) return Fail(Errorf("sftp: wrong key passphrase: %w", ErrWrongKeyPassphrase));
    return Fail(Errorf("sftp: identity file %s: %w", path, parsed));
  }
  return std::make_shared<sshSigner>(key);
}

Result<std::string> sshAgentConn::Exchange(std::string_view message, std::chrono::milliseconds timeout) {
  if (!fd_) return Fail("ssh agent: connection closed");
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  out.append(message);
  std::string_view rest(out);
  while (!rest.empty()) {
    ZAR_CHECK(waitFor(fd_.Get(), POLLOUT, deadline, "ssh agent: write"));
    const ssize_t w = ::send(fd_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Sprintf("ssh agent: write: %s", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  std::string in;
  size_t want = 4;
  while (in.size() < want) {
    ZAR_CHECK(waitFor(fd_.Get(), POLLIN, deadline, "ssh agent: read"));
    char buf[4096];
    const ssize_t r = ::recv(fd_.Get(), buf, std::min(sizeof buf, want - in.size()), 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Sprintf("ssh agent: read: %s", std::strerror(errno)));
    }
    if (r == 0) return Fail("ssh agent: connection closed by the agent");
    in.append(buf, static_cast<size_t>(r));
    if (want == 4 && in.size() == 4) {
      const uint32_t len = be32(in, 0);
      if (len == 0 || len > kMaxAgentAnswer) return Fail("ssh agent: malformed answer");
      want = 4 + len;
    }
  }
  return in.substr(4);
}

Result<std::unique_ptr<sshAgentConn>> dialSSHAgent() {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (env == nullptr || *env == '\0') return Fail(agentUnavailable("SSH_AUTH_SOCK"));
  const std::string path(env);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail(agentUnavailable(path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(agentUnavailable(path));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // A listener whose backlog is full keeps a non-blocking connect waiting.
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(agentUnavailable(path));
    if (!waitFor(fd.Get(), POLLOUT, Clock::now() + std::chrono::seconds(2), "connect")) {
      return Fail(agentUnavailable(path));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      return Fail(agentUnavailable(path));
    }
  }
  return std::make_unique<sshAgentConn>(std::move(fd), path);
}

Result<std::vector<SSHAuthMethod>> agentAuthMethods(sshAgentConn& agent) {
  auto answer = agent.Exchange(std::string(1, static_cast<char>(kAgentRequestIdentities)), std::chrono::seconds(10));
  if (!answer) return Fail(Errorf("sftp: ssh agent: %w", answer.error()));
  if (answer->empty() || static_cast<uint8_t>((*answer)[0]) != kAgentIdentitiesAnswer || answer->size() < 5) {
    const bool refused = !answer->empty() && static_cast<uint8_t>((*answer)[0]) == kAgentFailure;
    return Fail(Errorf("sftp: ssh agent: %w", Error(refused ? "ssh agent: the agent refused to list its keys"
                                                            : "ssh agent: malformed answer")));
  }
  if (be32(*answer, 1) == 0) return Fail(Errorf("sftp: ssh agent has no signers: %w", ErrSSHAgentNoSigners));
  return std::vector<SSHAuthMethod>{SSHAuthMethod{.kind = SSHAuthMethod::Kind::Agent, .agent = &agent}};
}

Result<SSHAuth> SSHAuthMethods(const config::SyncCredential& c) {
  const std::string mode = ZAR_TRY(resolveSFTPAuthMode(c.AuthMode, c.Password));
  SSHAuth out;
  if (mode == "password") {
    if (base::TrimSpace(c.Password).empty()) return Fail(ErrCredentialsMissing);
    out.methods.push_back({.kind = SSHAuthMethod::Kind::Password, .password = c.Password});
    out.methods.push_back({.kind = SSHAuthMethod::Kind::KeyboardInteractive, .password = c.Password});
    return out;
  }
  if (mode == "key") {
    std::shared_ptr<sshSigner> signer = ZAR_TRY(IdentitySigner(c.IdentityFile, c.KeyPassphrase));
    out.methods.push_back({.kind = SSHAuthMethod::Kind::PublicKey, .signer = std::move(signer)});
    return out;
  }
  out.agent = ZAR_TRY(dialSSHAgent());
  auto methods = agentAuthMethods(*out.agent);
  if (!methods) {
    out.agent->Close();
    return Fail(methods.error());
  }
  out.methods = std::move(*methods);
  return out;
}

std::vector<std::string> keyboardInteractiveAnswers(int questions, const std::string& password) {
  return std::vector<std::string>(static_cast<size_t>(std::max(questions, 0)), password);
}

Result<sshHostKeys> sshKnownHosts() {
  const std::string home = ZAR_TRY(homeFolder());
  const std::string file = home + "/.ssh/known_hosts";
  // Read once here so that a missing or unreadable file fails before any server is
  // contacted; libssh reads it again during the key exchange.
  auto text = base::ReadFileLimited(file, size_t{64} << 20);
  if (!text) return Fail(Errorf("sftp: host keys %s: %w", file, text.error()));
  return sshHostKeys(file);
}

Status sshHostKeys::Configure(ssh_session_struct* session) const {
  const sshApi& api = *ZAR_TRY(sshFunctions());
  if (api.options_set(session, SSH_OPTIONS_KNOWNHOSTS, file_.c_str()) != SSH_OK ||
      // The system-wide file is never consulted: only the user's own list vouches for a host.
      api.options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return Fail(Errorf("sftp: host keys %s: %s", file_, std::string(api.get_error(session))));
  }
  return {};
}

Status sshHostKeys::Verify(ssh_session_struct* session, const std::string& address) const {
  const sshApi& api = *ZAR_TRY(sshFunctions());
  switch (api.is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK: return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: return Fail(Errorf("sftp: host key of %s does not match %s", address, file_));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: return Fail(Errorf("sftp: host key of %s is not in %s", address, file_));
    case SSH_KNOWN_HOSTS_ERROR: break;
  }
  return Fail(Errorf("sftp: host keys %s: %s", file_, std::string(api.get_error(session))));
}

Status signIn(ssh_session_struct* session, const std::string& username, const std::vector<SSHAuthMethod>& methods) {
  const sshApi& api = *ZAR_TRY(sshFunctions());
  auto sshError = [&](std::string_view what) {
    return Error(Sprintf("ssh: %s: %s", std::string(what), std::string(api.get_error(session))));
  };
  std::string tried = "none";
  int rc = api.userauth_none(session, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Fail(sshError("sign-in"));
  const int allowed = api.userauth_list(session, nullptr);
  for (const SSHAuthMethod& m : methods) {
    if ((allowed & methodFlag(m.kind)) == 0) continue;
    tried += std::string(", ") + methodName(m.kind);
    switch (m.kind) {
      case SSHAuthMethod::Kind::Password:
        rc = api.userauth_password(session, nullptr, m.password.c_str());
        break;
      case SSHAuthMethod::Kind::KeyboardInteractive: {
        rc = api.userauth_kbdint(session, nullptr, nullptr);
        for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxKbdintRounds; ++round) {
          const int n = api.kbdint_getnprompts(session);
          if (n < 0 || n > kMaxKbdintQuestions) {
            rc = SSH_AUTH_DENIED;
            break;
          }
          const std::vector<std::string> answers = keyboardInteractiveAnswers(n, m.password);
          for (int i = 0; i < n; ++i) {
            if (api.kbdint_setanswer(session, static_cast<unsigned>(i), answers[static_cast<size_t>(i)].c_str()) < 0) {
              return Fail(sshError("keyboard-interactive"));
            }
          }
          rc = api.userauth_kbdint(session, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_INFO) rc = SSH_AUTH_DENIED;
        break;
      }
      case SSHAuthMethod::Kind::PublicKey:
        rc = api.userauth_publickey(session, nullptr, m.signer->Key());
        break;
      case SSHAuthMethod::Kind::Agent: {
        // libssh closes the socket it is handed with the session; the agent connection
        // stays the caller's.
        const int fd = ::dup(m.agent->Fd());
        if (fd < 0 || api.set_agent_socket(session, fd) != SSH_OK) {
          if (fd >= 0) ::close(fd);
          return Fail(sshError("ssh agent"));
        }
        rc = api.userauth_agent(session, nullptr);
        break;
      }
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return Fail(sshError("sign-in"));
  }
  return Fail(Sprintf("ssh: unable to sign in as %q: the server refused every method tried (%s)", username, tried));
}

}  // namespace zar::remotes
