// The SFTP transport: the storage adapter of remotes whose provider is "sftp", a folder
// on an SSH server. It is the FTP adapter (remotes/ftp/ftp.h) over liveSFTP, an
// ftpClient that speaks SFTP on a channel of one SSH connection. The sign-in (password,
// key file or SSH agent) is resolved from the remote's stored credentials, and the
// server's host key must be listed in the user's ~/.ssh/known_hosts, which is read and
// never written. SSH itself is libssh, opened on the first dial. An adapter lives for one
// push, pull or connection test and is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "config/config.h"
#include "remotes/blob.h"
#include "remotes/ftp/ftp.h"
#include "remotes/records.h"

struct ssh_key_struct;      // libssh's private key
struct ssh_session_struct;  // libssh's connection

namespace zar::remotes {

inline const Sentinel ErrUnknownSSHAuthMode{"unknown ssh auth mode"};
inline const Sentinel ErrIdentityNotAbsolute{"identity file path must be absolute"};
inline const Sentinel ErrIdentityNotFound{"identity file not found"};
inline const Sentinel ErrWrongKeyPassphrase{"wrong key passphrase"};
inline const Sentinel ErrSSHAgentUnavailable{"ssh agent unavailable"};
inline const Sentinel ErrSSHAgentNoSigners{"ssh agent has no signers"};
// The key parser's answer for an encrypted key it could not open with the passphrase
// given (none, or a wrong one): libssh tells neither apart from a damaged key, so the
// file's own markers decide.
inline const Sentinel ErrSSHKeyEncrypted{"ssh: private key is encrypted: passphrase missing or incorrect"};

// "host:port" of an SFTP endpoint (a bare host, or sftp://host[:port][/path], any case);
// the port is 22 unless given, an IPv6 host comes in brackets. ErrInvalidEndpoint for a
// blank text, an ftp:// or ftps:// one, or one without host.
Result<std::string> ParseSFTPEndpoint(std::string_view endpoint);
// The folder an sftp:// endpoint names after its host ("/srv/data"), every transfer
// rooted there; "" when it names none (the login folder, as for a bare host).
Result<std::string> SFTPEndpointPath(std::string_view endpoint);
// The stored form: "sftp://host:port" and the endpoint's path, when it has one.
Result<std::string> CanonicalSFTPEndpoint(std::string_view endpoint);

// The sign-in mode of the stored mode and password: "password", "key" or "agent".
Result<std::string> resolveSFTPAuthMode(std::string_view mode, std::string_view password);

// The mode the remote's settings show: for provider "sftp" the stored mode lower-cased,
// else "password" when a password is stored, else ""; "" for every other provider.
std::string DisplayAuthMode(std::string_view provider, std::string_view mode, std::string_view password);

// A private key for public-key sign-in; freed with its owner.
class sshSigner {
 public:
  explicit sshSigner(ssh_key_struct* key) : key_(key) {}
  ~sshSigner();
  sshSigner(const sshSigner&) = delete;
  sshSigner& operator=(const sshSigner&) = delete;
  ssh_key_struct* Key() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// The key of an absolute identity file, opened with passphrase (when not empty).
Result<std::shared_ptr<sshSigner>> IdentitySigner(std::string_view path, const std::string& passphrase);

// Whether err means that an encrypted key had no passphrase or a wrong one.
bool isPassphraseError(const Error& err);

// A connection to the user's SSH agent over its Unix socket.
class sshAgentConn {
 public:
  sshAgentConn(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  void Close() { fd_.Reset(); }
  // One request of the agent protocol (the message without its length) and its answer.
  Result<std::string> Exchange(std::string_view message, std::chrono::milliseconds timeout);

 private:
  base::Fd fd_;
  std::string path_;
};

// The agent at SSH_AUTH_SOCK, connected within 2 s; "sftp: ssh agent <path>: ssh agent
// unavailable" (SSH_AUTH_SOCK for the path when the variable is unset) otherwise.
Result<std::unique_ptr<sshAgentConn>> dialSSHAgent();

// One way of signing in, tried in the order given.
struct SSHAuthMethod {
  enum class Kind { Password, KeyboardInteractive, PublicKey, Agent };
  Kind kind = Kind::Password;
  std::string password;               // Password, KeyboardInteractive: as stored
  std::shared_ptr<sshSigner> signer;  // PublicKey
  sshAgentConn* agent = nullptr;      // Agent: asked for its keys, and signs, when the server asks
};

// The public-key sign-in through the agent, once the agent has listed at least one key.
Result<std::vector<SSHAuthMethod>> agentAuthMethods(sshAgentConn& agent);

struct SSHAuth {
  std::vector<SSHAuthMethod> methods;
  std::unique_ptr<sshAgentConn> agent;  // mode "agent" only
};
// The sign-in methods of a credential by its resolved mode.
Result<SSHAuth> SSHAuthMethods(const config::SyncCredential& credential);

// The answers to one keyboard-interactive challenge: the password for every question.
std::vector<std::string> keyboardInteractiveAnswers(int questions, const std::string& password);

// Checks the key a server presents against the user's known_hosts, the one file read.
class sshHostKeys {
 public:
  explicit sshHostKeys(std::string file) : file_(std::move(file)) {}
  const std::string& File() const { return file_; }
  // Points session's host-key lookup at the file (and at nothing else).
  Status Configure(ssh_session_struct* session) const;
  // After the key exchange: ok only for an exact match of the key for address.
  Status Verify(ssh_session_struct* session, const std::string& address) const;

 private:
  std::string file_;
};
// The verifier of ~/.ssh/known_hosts (HOME, else the password database); "sftp: host keys
// <file>: <error>" when the file cannot be read.
Result<sshHostKeys> sshKnownHosts();

// Signs in on session (connected, host key verified) with methods in their order.
Status signIn(ssh_session_struct* session, const std::string& username, const std::vector<SSHAuthMethod>& methods);

// The adapter: an FTP adapter over liveSFTP, rooted at the bucket without its outer
// slashes (backslashes read as slashes).
class SFTP final : public Blob, public Closer {
 public:
  explicit SFTP(std::shared_ptr<FTP> ftp) : ftp_(std::move(ftp)) {}
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override {
    return ftp_->EnsureBucket(ctx, bucket);
  }
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override {
    return ftp_->GetTo(ctx, bucket, key, sink);
  }
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override {
    return ftp_->List(ctx, bucket, prefix);
  }
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override {
    return ftp_->Put(ctx, bucket, key, reader, size, cond);
  }
  Status Close() override { return ftp_->Close(); }

 private:
  std::shared_ptr<FTP> ftp_;
};

// Signs in to the remote's server and opens its SFTP channel.
Result<std::shared_ptr<SFTP>> DialSFTP(const Remote& remote, const config::SyncCredential& credential);

// Test hook, unset in the program: liveSFTP's Quit calls it as it closes the SFTP client
// and takes an error it answers for that close's failure (the client is closed all the
// same), so a suite can show what Quit does when that close fails.
extern std::function<Status()> testSFTPCloseFault;

}  // namespace zar::remotes
