#include "remotes/dumbserver_php.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "base/unicode.h"
#include "embedded/embedded.h"
#include "remotes/blob.h"
#include "remotes/httpfolder/dumbhttp.h"

namespace zar::remotes {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string phpSingleQuoted(std::string_view s) {
  // A backslash is escaped too: left alone, one before the closing quote (or before an
  // escaped quote) would end the string early and run the rest of the key as PHP.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string> RenderDumbserverPHP(std::string_view key, std::string_view bucket) {
  const std::string k(base::TrimUnicodeSpace(key));
  if (k.empty()) return Fail(ErrCredentialsMissing);
  std::string b(base::TrimUnicodeSpace(bucket));
  std::replace(b.begin(), b.end(), '\\', '/');
  const size_t first = b.find_first_not_of('/');
  b = first == std::string::npos ? "" : b.substr(first, b.find_last_not_of('/') - first + 1);
  auto tmpl = embedded::Find("assets/sync/dumbserver.php");
  if (!tmpl) return Fail(ErrEndpointScriptIncomplete);
  std::string text(*tmpl);
  // The values go in last, so a key or bucket holding a placeholder's text stays as it is
  // and is caught by the check below.
  replaceAll(text, "{{DATA_ROOT_EXPR}}", "__DIR__ . '/zar-data'");
  replaceAll(text, "{{MAX_PUT}}", std::to_string(kDumbHTTPMaxPut));
  replaceAll(text, "{{SYNC_KEY}}", phpSingleQuoted(k));
  replaceAll(text, "{{BUCKET}}", phpSingleQuoted(b));
  if (text.find("{{") != std::string::npos) return Fail(ErrEndpointScriptIncomplete);
  return text;
}

}  // namespace zar::remotes
