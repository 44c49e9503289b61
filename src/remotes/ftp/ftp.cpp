#include "remotes/ftp/ftp.h"

#include "base/strings.h"
#include "net/client.h"
#include "remotes/transfer.h"

namespace zar::remotes {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string f = folder;
  while (!f.empty() && f.back() == '/') f.pop_back();
  return f + "/" + std::string(name);
}

// A permanent refusal of a listing, which a folder that is not there gets: 550 from most
// servers, 501 from some. Whether the folder is really absent its parent tells.
const ftpRefusal* refusedForGood(const Error& e) {
  const ftpRefusal* r = e.As<ftpRefusal>();
  return r != nullptr && (r->Code == 550 || r->Code == 501) ? r : nullptr;
}

}  // namespace

std::string slashTrim(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  size_t b = out.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('/');
  return out.substr(b, e - b + 1);
}

Result<FTPEndpoint> ParseFTPEndpoint(std::string_view endpoint) {
  std::string text(base::TrimSpace(endpoint));
  if (text.empty()) return Fail(ErrInvalidEndpoint);
  FTPEndpoint ep;
  if (startsWithFold(text, "ftps://")) {
    ep.TLS = true;
    text = "ftp://" + text.substr(7);
  } else if (!startsWithFold(text, "ftp://")) {
    text = "ftp://" + text;
  } else {
    text = "ftp://" + text.substr(6);
  }
  ep.HostPort = ZAR_TRY(endpointHostPort(text, "21"));
  return ep;
}

Result<std::string> endpointHostPort(const std::string& url, std::string_view default_port) {
  auto u = net::ParseURL(url);
  if (!u) return Fail(ErrInvalidEndpoint);
  std::string host = u->Hostname();
  if (host.empty()) return Fail(ErrInvalidEndpoint);
  const std::string port = u->Port().empty() ? std::string(default_port) : u->Port();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

Result<std::string> CanonicalFTPEndpoint(std::string_view endpoint) {
  const FTPEndpoint ep = ZAR_TRY(ParseFTPEndpoint(endpoint));
  return std::string(ep.TLS ? "ftps://" : "ftp://") + ep.HostPort;
}

FTP::~FTP() { (void)Close(); }

std::string FTP::remotePath(std::string_view key) const {
  const std::string k = slashTrim(key);
  if (root_.empty()) return k;
  return k.empty() ? root_ : root_ + "/" + k;
}

std::string FTP::keyFromRemote(std::string_view path) const {
  const std::string p = slashTrim(path);
  if (root_.empty()) return p;
  if (p == root_) return {};
  if (p.size() > root_.size() && p.starts_with(root_) && p[root_.size()] == '/') return p.substr(root_.size() + 1);
  return {};
}

void FTP::ensureParents(const base::Context& ctx, std::string_view path) {
  const std::vector<std::string> parts = base::Split(slashTrim(path), "/");
  std::string running;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    running = running.empty() ? parts[i] : running + "/" + parts[i];
    // Refusals are ignored, so a folder made once in this run needs no second MKD.
    if (made_.contains(running)) continue;
    (void)c_->MakeDir(ctx, running);
    made_.insert(running);
  }
}

Status FTP::EnsureBucket(const base::Context& ctx, std::string_view) {
  if (root_.empty()) return {};
  std::string running;
  for (const std::string& part : base::Split(root_, "/")) {
    if (part.empty()) continue;
    running = running.empty() ? part : running + "/" + part;
    (void)c_->MakeDir(ctx, running);
    made_.insert(running);
  }
  return {};
}

Status FTP::GetTo(const base::Context& ctx, std::string_view, std::string_view key, Sink& sink) {
  return c_->Retr(ctx, remotePath(key), sink);
}

Result<std::string> FTP::Put(const base::Context& ctx, std::string_view, std::string_view key, Reader& reader,
                             int64_t size, const PutCond&) {
  const std::string path = remotePath(key);
  ensureParents(ctx, path);
  if (auto* digest = dynamic_cast<SentDigest*>(&reader)) {
    ZAR_CHECK(c_->Stor(ctx, path, reader));
    if (auto sent = digest->SentMD5(size)) return *sent;
    // The file changed size while it went up: the digest of what it holds now.
    ZAR_CHECK(reader.Rewind());
    MD5Reader again(reader);
    char buf[1 << 16];
    while (ZAR_TRY(again.Read(buf, sizeof buf)) > 0) {
    }
    return again.Hex();
  }
  MD5Reader hashed(reader);
  ZAR_CHECK(c_->Stor(ctx, path, hashed));
  return hashed.Hex();
}

Result<bool> FTP::exists(const base::Context& ctx, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto entries = c_->List(ctx, parent.empty() ? "." : parent);
  if (!entries) {
    if (!parent.empty() && refusedForGood(entries.error()) != nullptr) {
      const bool up = ZAR_TRY(exists(ctx, parent));
      if (!up) return false;
    }
    return Fail(entries.error());
  }
  for (const ftpListing& e : *entries) {
    if (e.Name == name) return true;
  }
  return false;
}

Status FTP::walk(const base::Context& ctx, const std::string& folder, const std::vector<ftpListing>& entries,
                 std::vector<ListedObject>& out) {
  for (const ftpListing& e : entries) {
    const std::string full = slashTrim(join(folder, e.Name));
    if (e.Dir) {
      ZAR_CHECK(ctx.Err());
      // A folder the server has just listed that cannot be read is a failure, never an
      // empty folder: a pull would take its files for deleted.
      std::vector<ftpListing> sub = ZAR_TRY(c_->List(ctx, full));
      ZAR_CHECK(walk(ctx, full, sub, out));
      continue;
    }
    if (isSyncTemp(e.Name)) continue;  // an upload that has not finished
    std::string key = keyFromRemote(full);
    if (key.empty()) continue;
    out.push_back(ListedObject{.Key = std::move(key), .Size = e.Size, .Modified = e.Modified});
  }
  return {};
}

Result<std::vector<ListedObject>> FTP::List(const base::Context& ctx, std::string_view, std::string_view prefix) {
  const std::string folder = remotePath(slashTrim(prefix));
  std::vector<ListedObject> out;
  auto entries = c_->List(ctx, folder.empty() ? "." : folder);
  if (!entries) {
    // Only a folder that is not there reads as an empty remote; one that is there but
    // refuses its listing is the error.
    if (folder.empty() || refusedForGood(entries.error()) == nullptr) return Fail(entries.error());
    const bool there = ZAR_TRY(exists(ctx, folder));
    if (there) return Fail(entries.error());
    return out;
  }
  ZAR_CHECK(walk(ctx, folder, *entries, out));
  return out;
}

Status FTP::Close() {
  if (!c_) return {};
  Status st = c_->Quit();
  c_.reset();
  return st;
}

Result<std::shared_ptr<FTP>> DialFTP(std::string_view username, std::string_view password, const Remote& remote) {
  if (base::TrimSpace(username).empty() || base::TrimSpace(password).empty()) return Fail(ErrCredentialsMissing);
  const FTPEndpoint ep = ZAR_TRY(ParseFTPEndpoint(remote.Endpoint));
  std::unique_ptr<ftpClient> c = ZAR_TRY(dialLiveFTP(ep, std::string(username), std::string(password)));
  return std::make_shared<FTP>(std::move(c), slashTrim(remote.Bucket));
}

}  // namespace zar::remotes
