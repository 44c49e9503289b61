#include "net/http.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace zar::net {
namespace {

std::string stripLineBreaks(std::string_view s) {
  std::string out(s);
  // Most names and values hold no line break: a search for each finds that faster
  // than a look at every character.
  for (char bad : {'\r', '\n'}) {
    char* end = out.data() + out.size();
    for (char* at = out.data(); (at = static_cast<char*>(std::memchr(at, bad, end - at))) != nullptr; ++at) *at = ' ';
  }
  return out;
}

// Fields a response or request usually carries, room for which is taken at the first.
constexpr size_t kUsualFields = 8;

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFoldAscii(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(stripLineBreaks(name), stripLineBreaks(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldAscii(f.first, name); });
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields_) {
    if (!base::EqualFoldAscii(k, name)) continue;
    for (const std::string& part : base::Split(v, ",")) {
      if (base::EqualFoldAscii(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

const QueryValues& Request::Query() const {
  if (!query_) query_ = ParseQuery(RawQuery);
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Result<size_t> Request::Read(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t{0};
  return body_->Read(buf, n);
}

Result<std::string> Request::ReadBody(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = ZAR_TRY(Read(buf, sizeof buf));
    if (n == 0) return out;
    if (out.size() + n > limit) return Fail(ErrBodyTooLarge);
    out.append(buf, n);
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void HttpError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  // An error replaces whatever the handler prepared for a success reply.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  Header& h = w.Headers();
  h.Set("Location", location);
  bool had_type = h.Has("Content-Type");
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body) {
  Target t = ZAR_TRY(ParseTarget(target));
  Request r;
  r.Method = std::string(method);
  r.Target = std::string(target);
  r.Path = std::move(t.Path);
  r.RawPath = std::move(t.RawPath);
  r.RawQuery = std::move(t.RawQuery);
  r.Host = t.Host.empty() ? "example.com" : t.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.SetBody(std::make_shared<StringBody>(std::move(body)));
  r.SetContext(base::Context::Background());
  return r;
}

}  // namespace zar::net
