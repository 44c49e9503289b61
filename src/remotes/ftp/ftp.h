// The FTP transport: the storage adapter of remotes whose provider is "ftp", a folder on
// an FTP server (optionally behind explicit TLS) under which every key is a path. The
// adapter speaks to a small connection interface (ftpClient), so a transport with the
// same model of folders and files (SFTP) reuses it over a client of its own. liveFTP is
// the FTP client, carried by the transfer layer (net/curl.h) over one control
// connection. An adapter lives for one push, pull or connection test and is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotes/blob.h"
#include "remotes/records.h"

namespace zar::net {
class TransferSession;
}

namespace zar::remotes {

// One entry of a folder listing; "." and ".." never appear.
struct ftpListing {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  int64_t Modified = 0;  // Unix seconds; 0 when the listing gives no time
};

// A command the server answered with a refusal, found with As<ftpRefusal>(). A client of
// another protocol reports a missing file or folder with Code 550.
struct ftpRefusal {
  int Code = 0;
  std::string What;   // "ftp: MLSD docs"
  std::string Reply;  // the server's reply line
  std::string Message() const { return What + ": " + Reply; }
};

// The connection of one adapter. Paths are relative to the folder the login starts in,
// "/"-separated, without a leading or trailing "/"; "." is that folder itself.
class ftpClient {
 public:
  virtual ~ftpClient() = default;
  virtual Result<std::vector<ftpListing>> List(const base::Context& ctx, std::string_view path) = 0;
  // Creates the one folder; an error when the server refuses (an existing one, say).
  virtual Status MakeDir(const base::Context& ctx, std::string_view path) = 0;
  virtual Status Quit() = 0;
  // Streams the file into sink.
  virtual Status Retr(const base::Context& ctx, std::string_view path, Sink& sink) = 0;
  // Stores everything reader yields as the file, creating or replacing it; a cut
  // transfer leaves the old file or none, never a part of the new one.
  virtual Status Stor(const base::Context& ctx, std::string_view path, Reader& reader) = 0;
};

// The entries of an MLSD answer, and of a LIST answer in the Unix or the DOS form; now
// (Unix seconds, 0 for the clock) gives the year of a Unix LIST date shown without one.
std::vector<ftpListing> parseMLSD(std::string_view body);
std::vector<ftpListing> parseLIST(std::string_view body, int64_t now = 0);

// Backslashes as "/", every leading and trailing "/" dropped.
std::string slashTrim(std::string_view s);

// "host:port" of url (its port, else default_port; an IPv6 host in brackets);
// ErrInvalidEndpoint when it does not parse or has no host.
Result<std::string> endpointHostPort(const std::string& url, std::string_view default_port);

struct FTPEndpoint {
  std::string HostPort;  // "host:port", an IPv6 address in brackets
  bool TLS = false;      // explicit TLS on the control port
};
// A bare host, ftp://… or ftps://… (any case); ErrInvalidEndpoint when blank or hostless.
Result<FTPEndpoint> ParseFTPEndpoint(std::string_view endpoint);
// "ftp://host:port" or "ftps://host:port".
Result<std::string> CanonicalFTPEndpoint(std::string_view endpoint);

class FTP final : public Blob, public Closer {
 public:
  FTP(std::unique_ptr<ftpClient> c, std::string root) : c_(std::move(c)), root_(std::move(root)) {}
  ~FTP() override;

  // Creates every folder of the root; refusals (existing folders) are ignored.
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override;
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override;
  // Every file under the prefix, depth first in the server's order. Only a folder that
  // does not exist reads as empty; any other failure to list is an error.
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override;
  // Streams the file up and answers the MD5 of what was stored; conditions are not
  // checked (FTP cannot).
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override;
  Status Close() override;

  std::string remotePath(std::string_view key) const;
  std::string keyFromRemote(std::string_view path) const;

 private:
  void ensureParents(const base::Context& ctx, std::string_view path);
  Status walk(const base::Context& ctx, const std::string& folder, const std::vector<ftpListing>& entries,
              std::vector<ListedObject>& out);
  // Whether the folder at path is listed in its parent; a refused parent that does not
  // exist itself answers false.
  Result<bool> exists(const base::Context& ctx, const std::string& path);

  std::unique_ptr<ftpClient> c_;
  std::string root_;
  std::set<std::string> made_;  // folders created (or found) in this run
};

// The live client (liveFTP), signed in: explicit TLS when tls is set, TLS 1.2 at least and the
// certificate checked against the host. A refused login is "ftp: login: <reply>".
Result<std::unique_ptr<ftpClient>> dialLiveFTP(const FTPEndpoint& endpoint, const std::string& username,
                                           const std::string& password);

// The adapter of remote; "sync credentials missing" for a blank username or password.
Result<std::shared_ptr<FTP>> DialFTP(std::string_view username, std::string_view password, const Remote& remote);

}  // namespace zar::remotes
