// Reference repair: the version a repair must present, the rewrite of named references
// inside a link or a document, and the pointer rules that name a reference's field.
#include <set>

#include "base/json.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/links/project_links.h"
#include "app/refs/project_refs.h"
#include "app/types/project_types.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "doctypes/doc.h"
#include "doctypes/jsontree.h"
#include "doctypes/meta.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/linkformat.h"
#include "files/docs/sitetree.h"
#include "files/index/linkprobe.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

// The extension of a source: from its last "." when that lies in the last element.
std::string sourceExt(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return base::ToLowerAscii(path.substr(dot));
}

bool builtinFormat(std::string_view ext) {
  return ext == ".article" || ext == ".meta" || ext == ".canvas" || ext == ".sitetree" || ext == ".layout";
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The elements of a top-level member that is a list of objects; null otherwise.
const std::vector<doctypes::Tree>* objectList(const doctypes::Tree& doc, std::string_view key) {
  const doctypes::Tree* v = doc.Get(key);
  if (!v || !v->IsArray()) return nullptr;
  for (const doctypes::Tree& e : v->Elements) {
    if (!e.IsObject()) return nullptr;
  }
  return &v->Elements;
}

std::string stringMember(const doctypes::Tree& obj, std::string_view key) {
  const doctypes::Tree* v = obj.Get(key);
  return v && v->IsString() ? v->Text : std::string();
}

Status validateRepaired(ProjectTypes& types, std::string_view ext, std::string_view bytes) {
  if (ext == ".meta") return doctypes::ParseMeta(bytes) ? Status{} : Status(Fail(doctypes::ErrDocRead));
  if (ext == ".canvas") {
    if (auto c = files::ParseCanvas(bytes); !c) return Fail(c.error());
    return {};
  }
  if (ext == ".layout") {
    if (auto l = files::ParseLayout(bytes); !l) return Fail(l.error());
    return {};
  }
  if (ext == ".article") {
    if (auto a = files::ParseArticle(bytes); !a) return Fail(a.error());
    return {};
  }
  if (ext == ".sitetree") {
    if (auto s = files::ParseSiteTree(bytes); !s) return Fail(s.error());
    return {};
  }
  TypeRef t = ZAR_TRY(types.Type(ext.empty() ? ext : ext.substr(1)));
  if (auto d = doctypes::Parse(bytes, t.get()); !d) return Fail(d.error());
  return {};
}

}  // namespace

bool referenceIndex(std::string_view text, std::string_view prefix, size_t& n) {
  if (!text.starts_with(prefix)) return false;
  std::string_view digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 18) return false;
  size_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  n = v;
  return true;
}

bool sameRefTarget(std::string_view a, std::string_view b) {
  auto pa = files::PersistZarPath(a);
  auto pb = files::PersistZarPath(b);
  return pa && pb && *pa == *pb;
}

Result<std::string> repairPointer(std::string_view bytes, std::string_view ext_in, std::string_view location) {
  const std::string ext = base::ToLowerAscii(ext_in);
  const Error refuse = Error(ErrRefNotPathField);
  if (ext == ".canvas" && location.starts_with("node:")) {
    std::string_view id = location.substr(5);
    auto doc = doctypes::ParseTree(bytes);
    if (!doc || !doc->IsObject()) return Fail(refuse);
    const doctypes::Tree* nodes = doc->Get("nodes");
    if (!nodes || !nodes->IsArray()) return Fail(refuse);
    for (size_t i = 0; i < nodes->Elements.size(); ++i) {
      const doctypes::Tree& n = nodes->Elements[i];
      if (n.IsObject() && stringMember(n, "id") == id) return "/nodes/" + std::to_string(i) + "/file";
    }
    return Fail(refuse);
  }
  if (ext == ".layout" && location.starts_with("/assets/") && endsWith(location, "/file")) {
    return std::string(location);
  }
  if (ext == ".sitetree" && (location.starts_with("/nodes/") || location.starts_with("/edges/")) &&
      (endsWith(location, "/file") || endsWith(location, "/folder"))) {
    return std::string(location);
  }
  const bool block_doc = ext == ".article" || ext == ".meta" || ext == ".event" || ext == ".location";
  if (!block_doc || !location.starts_with("block:")) return Fail(refuse);
  const std::string ref(location.substr(6));
  auto doc = doctypes::ParseTree(bytes);
  if (!doc || !doc->IsObject()) return Fail(refuse);

  const auto* items = objectList(*doc, "items");
  if (ref == "quote-source" && items) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (stringMember((*items)[i], "type") == "quote") return "/items/" + std::to_string(i) + "/source";
    }
  }
  size_t k = 0;
  if (referenceIndex(ref, "subject#", k)) return "/subjects/" + std::to_string(k) + "/path";
  if (items) {
    for (size_t i = 0; i < items->size(); ++i) {
      std::string key = stringMember((*items)[i], "id");
      if (key.empty()) key = "item#" + std::to_string(i);
      if (key == ref) return "/items/" + std::to_string(i) + "/ref/path";
    }
  }
  size_t j = 0;
  if (referenceIndex(ref, "file#", j)) {
    std::vector<std::string> candidates;
    for (const auto& [name, v] : doc->Members) {
      if (name == "blocks" || name == "items" || name == "subjects") continue;
      const auto* list = objectList(*doc, name);
      if (!list || list->size() <= j || !(*list)[j].Get("file")) continue;
      candidates.push_back(name);
    }
    if (candidates.size() == 1) return "/" + json::EscapePointerToken(candidates[0]) + "/" + std::to_string(j) + "/file";
    if (candidates.size() > 1) return Fail(refuse);
  }
  if (const auto* blocks = objectList(*doc, "blocks")) {
    for (size_t i = 0; i < blocks->size(); ++i) {
      std::string key = stringMember((*blocks)[i], "id");
      if (key.empty()) key = "#" + std::to_string(i);
      if (key == ref) return "/blocks/" + std::to_string(i) + "/file";
    }
  }
  if (doc->Get(ref)) return "/" + json::EscapePointerToken(ref);
  return Fail(refuse);
}

bool typedRefPointerAllowed(const doctypes::Type* t, std::string_view location, std::string_view pointer) {
  if (!t || !location.starts_with("block:")) return false;
  if (pointer.starts_with("/blocks/")) return t->HasFileBlocks() || t->HasFileList() || t->HasFileRef();
  std::string_view ref = location.substr(6);
  if (ref.starts_with("file#")) {
    for (const doctypes::FieldDef& f : t->Fields) {
      if (f.Kind == "file-list" && pointer.starts_with("/" + json::EscapePointerToken(f.Key) + "/")) return true;
    }
    return false;
  }
  const doctypes::FieldDef* f = t->Field(ref);
  return f && f->Kind == "file-ref" && pointer == "/" + json::EscapePointerToken(ref);
}

Result<std::string> replaceReferenceField(std::string_view bytes, std::string_view pointer,
                                          std::string_view expected, std::string_view target,
                                          std::string_view root, std::string_view rel, std::string_view volume,
                                          std::string_view ext_in) {
  const std::string ext = base::ToLowerAscii(ext_in);
  const Error refuse = Error(ErrRefNotPathField);
  // Decoded with every number as written, so the rewrite changes nothing but the one string.
  doctypes::Tree doc = ZAR_TRY(doctypes::ParseTree(bytes));
  std::string_view rest = pointer;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  std::vector<std::string> parts = base::Split(rest, "/");
  auto unescape = [](std::string part) {
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '~' && i + 1 < part.size() && part[i + 1] == '1') {
        out += '/';
        ++i;
      } else if (part[i] == '~' && i + 1 < part.size() && part[i + 1] == '0') {
        out += '~';
        ++i;
      } else {
        out += part[i];
      }
    }
    return out;
  };
  doctypes::Tree* cur = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (cur->IsObject()) {
      cur = cur->Get(unescape(parts[i]));
      if (!cur) return Fail(refuse);
    } else if (cur->IsArray()) {
      size_t idx = 0;
      if (!referenceIndex(parts[i], "", idx) || idx >= cur->Elements.size()) return Fail(refuse);
      cur = &cur->Elements[idx];
    } else {
      return Fail(refuse);
    }
  }
  if (parts.empty() || !cur->IsObject()) return Fail(refuse);
  doctypes::Tree* field = cur->Get(unescape(parts.back()));
  if (!field || !field->IsString()) return Fail(refuse);

  std::string current = field->Text;
  if (ext == ".article" || ext == ".event" || ext == ".location" || ext == ".meta") {
    auto resolved = files::ResolveArticleFile(root, rel, current);
    if (!resolved) return Fail(ErrRefTargetChanged);
    current = resolved->starts_with("@") ? *resolved : files::FormatZarPath(volume, *resolved);
  }
  if (!sameRefTarget(current, expected)) return Fail(ErrRefTargetChanged);
  field->Text = std::string(target);
  return doctypes::EncodeTree(doc, true);
}

Result<std::string> ProjectRefs::ReferenceVersion(const base::Context& ctx, std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty()) return Fail(files::ErrProjectRoot);
  {
    auto lk = core_.lock();
    resolvedPath rp = ZAR_TRY(core_.resolveLocked(p));
    base::FileInfo info = ZAR_TRY(files::LstatFound(rp.abs));
    if (!info.IsRegular()) return Fail(files::ErrNotRegular);
    if (files::ProbeManagedLinkFile(rp.abs)) return fingerprintPath(ctx, rp.abs);
  }
  BinarySnapshot snap = ZAR_TRY(binary_.OpenBinary(ctx, p, kMaxRepairBytes));
  std::string version = snap.Version;
  if (snap.Reader) ZAR_CHECK(snap.Reader->Close());
  return version;
}

std::pair<BinarySaveResult, Status> ProjectRefs::RepairRef(const base::Context& ctx, std::string_view source,
                                                          std::string_view location,
                                                          std::string_view expected_target, std::string_view target,
                                                          std::string_view version) {
  return RepairRefs(ctx, source, version,
                    {RepairRefChange{std::string(location), std::string(expected_target), std::string(target)}});
}

std::pair<BinarySaveResult, Status> ProjectRefs::RepairRefs(const base::Context& ctx, std::string_view source_in,
                                                           std::string_view version,
                                                           const std::vector<RepairRefChange>& changes) {
  using Out = std::pair<BinarySaveResult, Status>;
  auto fail = [](const Error& e) { return Out{BinarySaveResult{}, Fail(e)}; };
  const std::string source = files::MustSlash(source_in);
  if (source.empty() || version.empty() || changes.empty() || changes.size() > kMaxRepairChanges) {
    return fail(files::ErrInvalidZarPath);
  }
  std::vector<std::string> planned;
  resolvedPath rp;
  auto lk = core_.lock();
  {
    std::set<std::string> locations;
    for (const RepairRefChange& c : changes) {
      if (c.Location.empty() || c.ExpectedTarget.empty() || !locations.insert(c.Location).second) {
        return fail(files::ErrInvalidZarPath);
      }
      auto plan = links_.planLinkTarget(c.Target);
      if (!plan) return fail(plan.error());
      planned.push_back(plan->first);
    }
    auto r = core_.resolveLocked(source);
    if (!r) return fail(r.error());
    rp = std::move(*r);
  }

  if (!rp.abs.empty() && files::ProbeManagedLinkFile(rp.abs)) {
    BinarySaveResult res;
    res.Path = source;
    if (changes.size() != 1 || changes[0].Location != "/target") return fail(ErrRefNotPathField);
    auto fp = fingerprintPath(ctx, rp.abs);
    if (!fp) return fail(fp.error());
    if (*fp != version) return fail(ErrFileChanged);
    auto data = ProjectLinks::readLinkDefinition(rp.abs);
    if (!data) return fail(files::ErrInvalidLink);
    auto link = files::ParseLink(*data);
    if (!link) return fail(link.error());
    if (!sameRefTarget(link->Target, changes[0].ExpectedTarget)) return fail(ErrRefTargetChanged);
    IndexEvent ev;
    Status st = links_.retargetLinkLocked(ctx, source, changes[0].Target, ev);
    if (st) {
      auto next = fingerprintPath(ctx, rp.abs);
      if (next) {
        res.Version = *next;
      } else {
        st = Fail(next.error());
      }
    }
    lk.unlock();
    if (st && !ev.Reason.empty()) core_.events().publish(ev);
    return {res, st};
  }
  lk.unlock();

  auto snap = binary_.OpenBinary(ctx, source, kMaxRepairBytes);
  if (!snap) return fail(snap.error());
  std::string bytes;
  {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = snap->Reader->Read(buf.data(), buf.size());
      if (!n) {
        (void)snap->Reader->Close();
        return fail(n.error());
      }
      if (*n == 0) break;
      bytes.append(buf.data(), *n);
      if (bytes.size() > static_cast<size_t>(kMaxRepairBytes)) break;
    }
    if (auto st = snap->Reader->Close(); !st) return fail(st.error());
  }
  if (snap->Version != version) return fail(ErrFileChanged);
  if (bytes.size() > static_cast<size_t>(kMaxRepairBytes)) return fail(ErrBinaryTooLarge);

  const std::string ext = sourceExt(source);
  for (size_t i = 0; i < changes.size(); ++i) {
    const RepairRefChange& c = changes[i];
    auto pointer = repairPointer(bytes, ext, c.Location);
    if (!pointer) return fail(pointer.error());
    if (!builtinFormat(ext)) {
      auto t = types_.Type(ext.empty() ? ext : ext.substr(1));
      if (!t) return fail(t.error());
      if (!typedRefPointerAllowed(t->get(), c.Location, *pointer)) return fail(ErrRefNotPathField);
    }
    auto next = replaceReferenceField(bytes, *pointer, c.ExpectedTarget, planned[i], rp.root, rp.rel, rp.volume, ext);
    if (!next) return fail(next.error());
    bytes = std::move(*next);
  }
  if (auto st = validateRepaired(types_, ext, bytes); !st) return fail(st.error());
  BinaryBytesSource src(std::move(bytes));
  return binary_.replaceBinary(ctx, source, version, &src, kMaxRepairBytes, {}, std::nullopt);
}

}  // namespace zar::app
