#include "plugins/jobs/extract_all.h"

#include <cmath>
#include <set>

#include "base/json_record.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "executable/filename.h"
#include "executable/manifest.h"

namespace zar::plugins::jobs {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool passedOver(const executable::Entry& e) {
  if (e.Kind == "folder" || e.Type == "directory" || e.Kind == "icon" || e.Type == "icon") return true;
  return lower(e.Name).ends_with(".info");
}

// A stored count: an integer, a number truncated toward zero, anything else 0.
int64_t storedCount(const json::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  if (std::optional<int64_t> i = v->AsInt64()) return *i;
  double d = std::trunc(v->AsDouble());
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// The n-th name of dest: " (n)" before the extension of its last segment (a leading
// dot starts none), the segment then made safe again.
std::string numberedDest(std::string_view dest, int n) {
  size_t slash = dest.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : dest.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? dest : dest.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string numbered = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
  return std::string(folder) + executable::SanitizeImportedName(numbered);
}

}  // namespace

Result<ExtractAllParams> parseExtractAllParams(std::string_view params) {
  if (trimmed(params).empty()) return Fail("extract-all params required");
  ExtractAllParams p;
  if (Status st = json::Decode(params, p); !st) return Fail(Errorf("extract-all params invalid: %w", st.error()));
  if (trimmed(p.DestDir).empty()) return Fail("extract-all dest_dir required");
  if (p.Entries.empty()) return Fail("extract-all entries required");
  return p;
}

bool extractAllParamsHasEntries(std::string_view params) {
  if (trimmed(params).empty()) return false;
  ExtractAllParams p;
  return json::Decode(params, p).has_value() && !p.Entries.empty();
}

std::string destDirFromExtractAllSubmit(std::string_view input, const PluginJobSubmitRequest& req) {
  auto member = [](std::string_view doc) -> std::string {
    if (trimmed(doc).empty()) return {};
    Result<json::Value> v = json::Parse(doc);
    if (!v || !v->IsObject()) return {};
    const json::Value* d = v->Get("dest_dir");
    return d && d->IsString() ? trimmed(d->AsString()) : std::string();
  };
  if (std::string d = member(input); !d.empty()) return d;
  if (std::string d = member(req.Params); !d.empty()) return d;
  return executable::UniqueBesideDir(req.SourcePath);
}

std::string ContainerEntryExtractDest(std::string_view dest_dir, std::string_view entry_name) {
  std::string folder(dest_dir);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::vector<std::string> segments;
  for (const std::string& seg : base::Split(entry_name, "/")) {
    if (!seg.empty()) segments.push_back(executable::SanitizeImportedName(seg));
  }
  if (segments.empty()) return folder;
  return folder + "/" + base::JoinStrings(segments, "/");
}

std::vector<ExtractAllEntry> ExtractAllEntriesFromManifest(std::string_view dest_dir, const executable::Manifest& m) {
  std::vector<ExtractAllEntry> out;
  for (const executable::Entry& e : m.Entries) {
    if (passedOver(e)) continue;
    const executable::Action* extract = nullptr;
    for (const executable::Action& a : e.Actions) {
      if (a.ID == "extract" && !a.Representations.empty()) {
        extract = &a;
        break;
      }
    }
    if (!extract) continue;
    out.push_back(ExtractAllEntry{e.ID, e.Name, extract->Representations.front(),
                                  ContainerEntryExtractDest(dest_dir, e.Name)});
  }
  return out;
}

void uniqueExtractAllDests(std::vector<ExtractAllEntry>& entries) {
  std::set<std::string> taken;
  for (const ExtractAllEntry& e : entries) taken.insert(e.Dest);
  std::set<std::string> seen;
  for (ExtractAllEntry& e : entries) {
    if (seen.insert(e.Dest).second) continue;
    // A name no entry of the job has, nor has been given.
    std::string candidate;
    for (int n = 2;; ++n) {
      candidate = numberedDest(e.Dest, n);
      if (!taken.contains(candidate)) break;
    }
    taken.insert(candidate);
    seen.insert(candidate);
    e.Dest = std::move(candidate);
  }
}

Result<std::string> marshalExtractAllJobParams(std::string_view dest_dir, std::string_view source_sha256,
                                               const std::vector<ExtractAllEntry>& entries) {
  ExtractAllParams p;
  p.DestDir = std::string(dest_dir);
  p.Entries = entries;
  p.SourceSHA256 = std::string(source_sha256);
  return json::Encode(p);
}

std::string mergeExtractAllTally(std::string_view params, int64_t wrote, int64_t skipped, int64_t failed) {
  json::Value doc = json::Value::MakeObject();
  if (Result<json::Value> v = json::Parse(params); v && v->IsObject()) doc = std::move(*v);
  json::Value tally = json::Value::MakeObject();
  if (const json::Value* t = doc.Get("tally"); t && t->IsObject()) tally = *t;
  const std::pair<const char*, int64_t> adds[] = {{"wrote", wrote}, {"skipped", skipped}, {"failed", failed}};
  for (const auto& [name, n] : adds) {
    tally.Set(name, json::Value(static_cast<long long>(storedCount(tally.Get(name)) + n)));
  }
  doc.Set("tally", std::move(tally));
  json::Writer w;
  w.WriteValue(doc);
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string(params);
}

ExtractAllTally readExtractAllTally(std::string_view params) {
  ExtractAllParams p;
  if (!json::Decode(params, p)) return {};
  return p.Tally;
}

std::string extractAllTerminalLog(const ExtractAllTally& tally) {
  return "extract-all done: wrote " + std::to_string(tally.Wrote) + ", skipped " + std::to_string(tally.Skipped) +
         ", failed " + std::to_string(tally.Failed);
}

std::string entryNameForLog(const ExtractAllEntry& entry) {
  std::string name = trimmed(entry.Name);
  return name.empty() ? trimmed(entry.Dest) : name;
}

}  // namespace zar::plugins::jobs
