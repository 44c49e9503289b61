#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/llms/project_llms.h"
#include "app/types/project_types.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/paths.h"
#include "project/init.h"

namespace zar::app {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string llmsProjectName(Core& core) {
  std::string name;
  {
    auto lk = core.lock();
    name = std::string(base::TrimUnicodeSpace(core.cfgLocked().Project.Name));
  }
  return name.empty() ? "zar project" : name;
}

}  // namespace

std::string llmsBlurb(std::string_view about, bool full) {
  std::string_view trimmed = base::TrimUnicodeSpace(about);
  if (trimmed.empty()) return "";
  std::string text;
  text.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    text.push_back(trimmed[i]);
  }
  const size_t limit = full ? kLlmsFullBlurbChars : kLlmsBlurbChars;
  if (base::RuneCount(text) <= limit) return text;

  size_t cut = 0;
  for (size_t n = 0; n < limit && cut < text.size(); ++n)
    cut += base::DecodeRune(std::string_view(text).substr(cut)).width;
  std::string_view head = std::string_view(text).substr(0, cut);
  // The text begins with a non-space, so trimming both ends only trims the tail.
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos && nl > limit / 2) {
    std::string out(base::TrimUnicodeSpace(head.substr(0, nl)));
    out += "\n";
    out += kEllipsis;
    return out;
  }
  std::string out(base::TrimUnicodeSpace(head));
  out += kEllipsis;
  return out;
}

std::pair<std::vector<std::string>, int64_t> llmsFileIndex(const std::vector<files::Record>& records,
                                                           const std::vector<doctypes::TypeInfo>& types, int limit) {
  std::set<std::string> typed_exts;
  for (const auto& t : types) {
    if (t.Extension.empty()) continue;
    std::string ext = base::ToLowerString(t.Extension);
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    typed_exts.insert(std::move(ext));
  }
  std::vector<std::string> typed, other;
  for (const auto& r : records) {
    if (r.Path.empty()) continue;
    std::string path = r.Path[0] == '@' ? r.Path : files::FormatZarPath(r.Volume, r.Path);
    (typed_exts.contains(base::ToLowerString(r.Extension)) ? typed : other).push_back(std::move(path));
  }
  std::sort(typed.begin(), typed.end());
  std::sort(other.begin(), other.end());
  typed.insert(typed.end(), std::make_move_iterator(other.begin()), std::make_move_iterator(other.end()));
  if (limit > 0 && static_cast<size_t>(limit) < typed.size()) {
    int64_t rest = static_cast<int64_t>(typed.size()) - limit;
    typed.resize(static_cast<size_t>(limit));
    return {std::move(typed), rest};
  }
  return {std::move(typed), 0};
}

Result<std::string> ProjectLlms::LlmsTxt(const base::Context& ctx, bool full) {
  ZAR_CHECK(ctx.Err());
  const std::string name = llmsProjectName(core_);
  const std::string about = ZAR_TRY(project::ReadAbout(core_.Root));
  auto all = ZAR_TRY(index_.allIndexedRecords(ctx));
  const std::vector<doctypes::TypeInfo> types = types_.Types();

  std::string out = fmt::format("# {}\n\n", name);
  if (std::string blurb = llmsBlurb(about, full); !blurb.empty()) {
    out += blurb;
    out += "\n\n";
  }
  out +=
      "## Search\n\n"
      "Word search is GET /api/v1/search?q=WORDS (every word must appear in a path or indexed text).\n"
      "Results come in pages of at most 100 hits (also the default page size); "
      "GET /api/v1/search/count?q=WORDS gives the exact total.\n"
      "The same question on the command line is `zar search QUERY`.\n"
      "Read a file with GET /api/v1/content/{path}.\n"
      "A longer file index is GET /llms-full.txt.\n"
      "\n"
      "## Document types\n\n";
  if (types.empty()) out += "(none)\n";
  for (const auto& t : types) {
    out += fmt::format("- {} ({}) \xE2\x80\x94 {} [{}]\n", t.ID, t.Extension, t.Label, t.Enabled ? "on" : "off");
  }
  out += "\n## Files\n\n";
  auto [paths, rest] = llmsFileIndex(all.first, types, full ? kLlmsFullFiles : kLlmsFiles);
  for (const auto& p : paths) {
    out += p;
    out += "\n";
  }
  if (rest > 0) out += fmt::format("{} and {} more. GET /llms-full.txt or GET /api/v1/files.\n", kEllipsis, rest);
  return out;
}

}  // namespace zar::app
