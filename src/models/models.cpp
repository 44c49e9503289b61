// Installed model folders: resolution, listing, removal.
#include "models/models.h"

#include <algorithm>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/unicode.h"
#include "embed/builtin.h"
#include "pathguard/pathguard.h"
#include "vision/clip.h"

namespace zar::models {
namespace {

constexpr std::string_view kArea = "models";
// Above any static model worth loading; a bigger file is refused rather than held.
constexpr size_t kMaxModelFile = size_t{2} << 30;

Error unknown(std::string_view name) { return Errorf("%w: %s", ErrUnknownModel, std::string(name)); }

std::string trimmed(std::string_view name) { return std::string(base::TrimUnicodeSpace(name)); }

// The model's folder, or none for a refused name.
std::optional<std::string> folder(const std::string& root, std::string_view name) {
  Result<std::string> dir = pathguard::ResolveChild(root, kArea, name);
  if (!dir) return std::nullopt;
  return *dir;
}

bool isFile(const std::string& path) {
  Result<base::FileInfo> st = base::Stat(path);
  return st && !st->IsDir();
}

int64_t fileSize(const std::string& path) {
  Result<base::FileInfo> st = base::Stat(path);
  return st && !st->IsDir() ? st->size : -1;
}

std::string kindOf(const Entry& e) { return e.Kind.empty() ? "static-text" : e.Kind; }

// Every file of the row can be fetched, and so checked: a row missing one is installed
// from local copies only.
bool downloadable(const Entry& e) {
  if (e.Files.empty()) return !e.SafetensorsURL.empty() && !e.VocabURL.empty();
  return std::all_of(e.Files.begin(), e.Files.end(), [](const File& f) { return !f.URL.empty(); });
}

}  // namespace

std::string Path(const std::string& root, std::string_view name) {
  std::optional<std::string> dir = folder(root, name);
  return dir ? *dir + "/model.zyrvec" : std::string();
}

bool OnDisk(const std::string& root, std::string_view name) {
  std::optional<std::string> dir = folder(root, name);
  return dir && (isFile(*dir + "/model.zyrvec") || isFile(*dir + "/model.onnx"));
}

std::vector<Entry> OnDiskClassifiers(const std::string& root) {
  std::vector<Entry> out;
  auto add = [&](const Entry& e) {
    if (e.Kind != "classifier" || !OnDisk(root, e.Name)) return;
    for (const Entry& have : out) {
      if (have.Name == e.Name) return;
    }
    out.push_back(e);
  };
  for (std::string_view first : {"places365", "mobilenet"}) {
    for (const Entry& e : Catalogue()) {
      if (e.Name == first) add(e);
    }
  }
  for (const Entry& e : Catalogue()) add(e);
  return out;
}

std::string ClassifiersKey(const std::string& root) {
  std::vector<std::string> names;
  for (const Entry& e : OnDiskClassifiers(root)) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  std::string key;
  for (const std::string& n : names) key += (key.empty() ? "" : ",") + n;
  return key;
}

Result<embed::ModelPtr> Resolve(const std::string& root, std::string_view name) {
  std::string n = trimmed(name);
  if (n.empty()) n = "built-in";
  if (n != "built-in") {
    std::optional<std::string> dir = folder(root, n);
    if (!dir) return Fail(unknown(n));
    Result<std::string> bytes = base::ReadFileLimited(*dir + "/model.zyrvec", kMaxModelFile);
    if (bytes) return embed::Load(*std::move(bytes), n);
    if (!bytes.error().Is(base::ErrNotExist)) return Fail(bytes.error());
  }
  if (n == "built-in" || n == embed::kBuiltInName) return embed::BuiltIn();
  return Fail(unknown(n));
}

Result<std::shared_ptr<embed::TextEncoder>> ResolveEncoder(const std::string& root, std::string_view name) {
  std::string n = trimmed(name);
  if (n.empty()) n = "built-in";
  std::optional<Entry> row = Lookup(n);
  if (row && row->Kind == "classifier") {
    return Fail(Errorf("%w: %s is a classifier", ErrUnknownModel, row->Name));
  }
  if (row && row->Kind == "image-text") {
    if (!OnDisk(root, row->Name)) return Fail(unknown(row->Name));
    return std::shared_ptr<embed::TextEncoder>(ZAR_TRY(vision::OpenCLIP(root, row->Name, row->Dim)));
  }
  if (OnDisk(root, n)) {
    if (std::optional<std::string> dir = folder(root, n); dir && isFile(*dir + "/model.onnx")) {
      const int dim = row && row->Dim > 0 ? row->Dim : vision::kCLIPDefaultDim;
      return std::shared_ptr<embed::TextEncoder>(ZAR_TRY(vision::OpenCLIP(root, n, dim)));
    }
  }
  embed::ModelPtr m = ZAR_TRY(Resolve(root, n));
  return std::shared_ptr<embed::TextEncoder>(std::make_shared<embed::Static>(std::move(m)));
}

std::vector<Info> List(const std::string& root) {
  std::vector<Info> rows;
  auto seen = [&](const std::string& name) -> Info* {
    for (Info& r : rows) {
      if (r.Name == name) return &r;
    }
    return nullptr;
  };
  if (Result<embed::ModelPtr> builtIn = embed::BuiltIn()) {
    rows.push_back(Info{embed::kBuiltInName, (*builtIn)->Dim, "static-text", "built-in", kBuiltInLicense, true, false, 0,
                        kBuiltInNote});
  }
  for (const Entry& e : Catalogue()) {
    Info c{e.Name, e.Dim, kindOf(e), "catalogue", e.License, seen(e.Name) != nullptr, downloadable(e), e.Bytes,
           downloadable(e) ? std::string() : e.Note};
    if (OnDisk(root, e.Name)) {
      c.Present = true;
      c.Source = "disk";
      c.Note.clear();
      const std::string dir = *folder(root, e.Name);
      int64_t size = fileSize(dir + "/model.zyrvec");
      if (size < 0) size = fileSize(dir + "/model.onnx");
      if (size >= 0) c.Bytes = size;
    }
    if (Info* earlier = seen(e.Name)) {
      if (c.Source == "disk") *earlier = c;
    } else {
      rows.push_back(std::move(c));
    }
  }
  Result<std::string> area = pathguard::ResolveDir(root, kArea);
  if (!area) return rows;
  Result<std::vector<base::DirEntry>> entries = base::ReadDir(*area);
  if (!entries) return rows;
  for (const base::DirEntry& d : *entries) {
    if (!d.IsDir() || seen(d.name)) continue;
    Info r{d.name, 0, "", "disk", "", true, false, 0};
    if (int64_t size = fileSize(*area + "/" + d.name + "/model.zyrvec"); size >= 0) r.Bytes = size;
    if (Result<embed::ModelPtr> m = Resolve(root, d.name)) r.Dim = (*m)->Dim;
    rows.push_back(std::move(r));
  }
  return rows;
}

Status Remove(const std::string& root, std::string_view name) {
  const std::string n = trimmed(name);
  if (n.empty() || n == "built-in") return Fail(unknown(n));
  std::optional<std::string> dir = folder(root, n);
  if (!dir) return Fail(unknown(n));
  Result<base::FileInfo> st = base::Lstat(*dir);
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return Fail(unknown(n));
    return Fail(st.error());
  }
  if (!st->IsDir()) return Fail(unknown(n));
  return base::RemoveAll(*dir);
}

}  // namespace zar::models
