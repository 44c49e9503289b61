// Manifest arithmetic and the rebasing of stale changesets. All comparisons of paths go
// through normPath; hashes are compared as the texts stored, never normalised, so a
// hash sent with and without its prefix counts as two contents here.
#include "hub/rebase.h"

#include <type_traits>

#include <optional>
#include <unordered_map>

#include "base/timefmt.h"
#include "base/unicode.h"

namespace zar::hub {

namespace {

bool knownKind(std::string_view op) { return op == "create" || op == "update" || op == "delete" || op == "rename"; }

// The extension of name as the conflict names use it: from the last dot to the end, none
// when a slash or backslash comes first or there is no dot.
size_t extensionStart(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return i - 1;
  }
  return name.size();
}

Operation fileOp(std::string_view kind, std::string path, std::string hash) {
  Operation op;
  op.Op = std::string(kind);
  op.Path = std::move(path);
  op.Hash = std::move(hash);
  return op;
}

// normPath would give p back unchanged.
bool isNormalPath(std::string_view p) {
  return p.empty() || (p.front() != '/' && p.find('\\') == std::string_view::npos && base::TrimUnicodeSpace(p) == p);
}

}  // namespace

std::string normPath(std::string_view p) {
  std::string out(base::TrimUnicodeSpace(p));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

std::pair<std::string, std::string> splitDirBase(std::string_view p) {
  std::string path = normPath(p);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::map<std::string, ManifestEntry> manifestMap(const std::vector<ManifestEntry>& entries) {
  std::map<std::string, ManifestEntry> out;
  for (const auto& e : entries) {
    std::string p = normPath(e.Path);
    if (!p.empty()) out[std::move(p)] = e;
  }
  return out;
}

ManifestIndex::ManifestIndex(const std::vector<ManifestEntry>& entries) {
  by_path_.reserve(entries.size());
  for (const auto& e : entries) {
    std::string_view p = e.Path;
    if (!isNormalPath(p)) p = normalised_.emplace_back(normPath(p));
    // A repeated path keeps its last entry.
    if (!p.empty()) by_path_.insert_or_assign(p, &e);
  }
}

const ManifestEntry* ManifestIndex::Find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

ManifestEditor::ManifestEditor(std::shared_ptr<const std::vector<ManifestEntry>> start) : start_(std::move(start)) {
  if (!start_) start_ = std::make_shared<const std::vector<ManifestEntry>>();
  slots_.reserve(start_->size());
  at_.reserve(start_->size());
  for (const auto& e : *start_) {
    if (e.Path.empty() || !isNormalPath(e.Path) || !at_.try_emplace(e.Path, slots_.size()).second) {
      rebuild_ = true;
      break;
    }
    slots_.push_back(&e);
  }
  if (rebuild_) {
    slots_.clear();
    at_.clear();
    rebuilt_ = *start_;
    index_ = ManifestIndex(rebuilt_);
    return;
  }
  // Normal, distinct paths: the index of the lookups is the slot table itself.
  index_.by_path_.reserve(slots_.size());
  for (const ManifestEntry* e : slots_) index_.by_path_.emplace(e->Path, e);
}

void ManifestEditor::put(ManifestEntry e) {
  const ManifestEntry& kept = made_.emplace_back(std::move(e));
  auto it = at_.find(kept.Path);
  if (it == at_.end()) {
    it = at_.emplace(kept.Path, slots_.size()).first;
    slots_.push_back(nullptr);
  }
  slots_[it->second] = &kept;
  index_.by_path_.insert_or_assign(it->first, &kept);
}

void ManifestEditor::Apply(const std::vector<Operation>& ops) {
  if (rebuild_) {
    rebuilt_ = applyOpsToManifest(rebuilt_, ops);
    index_ = ManifestIndex(rebuilt_);
    return;
  }
  // The steps of applyOpsToManifest, on slots that outlive the call.
  for (const auto& op : ops) {
    std::string path = normPath(op.Path);
    if (path.empty() || !knownKind(op.Op)) continue;
    if (op.Op == "create" || op.Op == "update") {
      put(ManifestEntry{std::move(path), "file", op.Hash, 0});
    } else if (op.Op == "delete") {
      if (auto it = at_.find(path); it != at_.end()) {
        slots_[it->second] = nullptr;
        index_.by_path_.erase(it->first);
        at_.erase(it);
      }
    } else {
      std::string from = normPath(op.From);
      auto it = from.empty() ? at_.end() : at_.find(from);
      if (it == at_.end()) continue;
      ManifestEntry moved = *slots_[it->second];
      slots_[it->second] = nullptr;
      index_.by_path_.erase(it->first);
      at_.erase(it);
      moved.Path = std::move(path);
      put(std::move(moved));
    }
  }
}

size_t ManifestEditor::Size() const { return rebuild_ ? rebuilt_.size() : at_.size(); }

bool ManifestEditor::Worn() const {
  if (rebuild_) return false;
  return slots_.size() + made_.size() > 2 * at_.size() + 4096;
}

std::vector<ManifestEntry> ManifestEditor::Entries() const {
  if (rebuild_) return rebuilt_;
  std::vector<ManifestEntry> out;
  out.reserve(at_.size());
  for (const ManifestEntry* e : slots_) {
    if (e != nullptr) out.push_back(*e);
  }
  return out;
}

std::vector<ManifestEntry> applyOpsToManifest(const std::vector<ManifestEntry>& entries,
                                              const std::vector<Operation>& ops) {
  // Slots keep manifest order; a removed entry leaves an empty slot behind, so every
  // operation costs one lookup however long the manifest is. A slot points at its
  // entry in entries until an operation replaces it, so the manifest is copied once,
  // into the answer. The keys view the stored paths, or the operations' in `paths`.
  struct Slot {
    const ManifestEntry* kept = nullptr;
    std::optional<ManifestEntry> made;
    bool gone = false;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string_view, size_t> at;
  std::deque<std::string> paths;
  slots.reserve(entries.size() + ops.size());
  at.reserve(entries.size() + ops.size());
  for (const auto& e : entries) {
    auto [it, added] = at.try_emplace(e.Path, slots.size());
    if (added) {
      slots.push_back({&e, std::nullopt, false});
    } else {
      slots[it->second].kept = &e;
    }
  }
  auto put = [&](ManifestEntry e) {
    auto it = at.find(e.Path);
    if (it == at.end()) {
      it = at.emplace(paths.emplace_back(e.Path), slots.size()).first;
      slots.push_back({});
    }
    slots[it->second].made = std::move(e);
  };
  auto entryOf = [](const Slot& slot) -> const ManifestEntry& { return slot.made ? *slot.made : *slot.kept; };
  for (const auto& op : ops) {
    std::string path = normPath(op.Path);
    if (path.empty() || !knownKind(op.Op)) continue;
    if (op.Op == "create" || op.Op == "update") {
      put(ManifestEntry{path, "file", op.Hash, 0});
    } else if (op.Op == "delete") {
      if (auto it = at.find(path); it != at.end()) {
        slots[it->second].gone = true;
        at.erase(it);
      }
    } else {
      std::string from = normPath(op.From);
      auto it = from.empty() ? at.end() : at.find(from);
      if (it == at.end()) continue;
      Slot& source = slots[it->second];
      ManifestEntry moved = entryOf(source);
      source.gone = true;
      at.erase(it);
      moved.Path = path;
      put(std::move(moved));
    }
  }
  std::vector<ManifestEntry> out;
  out.reserve(at.size());
  for (auto& slot : slots) {
    if (slot.gone) continue;
    out.push_back(slot.made ? std::move(*slot.made) : *slot.kept);
  }
  return out;
}

std::string ConflictPath(std::string_view path, std::string_view author, int64_t t) {
  std::string who(base::TrimUnicodeSpace(author));
  if (who.empty()) who = "unknown";
  if (who.size() > 8) who.resize(8);
  const std::string date = base::FormatDate(base::Time::FromUnix(t));
  auto [dir, name] = splitDirBase(path);
  const size_t ext = extensionStart(name);
  std::string out = name.substr(0, ext) + " (conflict " + who + " " + date + ")" + name.substr(ext);
  return dir.empty() ? out : dir + "/" + out;
}

std::string uniqueConflictPath(std::string_view path, std::string_view author, int64_t t,
                               const std::set<std::string>& taken) {
  return uniqueConflictPath(path, author, t, [&](const std::string& p) { return taken.contains(p); });
}

std::string uniqueConflictPath(std::string_view path, std::string_view author, int64_t t,
                               const std::function<bool(const std::string&)>& taken) {
  std::string c = ConflictPath(path, author, t);
  if (!taken(c)) return c;
  const size_t ext = extensionStart(c);
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = c.substr(0, ext) + "-" + std::to_string(i) + c.substr(ext);
    if (!taken(candidate)) return candidate;
  }
  return c;
}

std::pair<std::string, std::string> renameTargetFrom(const std::vector<Revision>& since, std::string_view from,
                                                     const ManifestIndex& current) {
  std::string target;
  for (const auto& rev : since) {
    for (const auto& op : rev.Changeset.Operations) {
      if (op.Op == "rename" && normPath(op.From) == from) target = normPath(op.Path);
    }
  }
  if (target.empty()) return {};
  const ManifestEntry* e = current.Find(target);
  if (e == nullptr) return {};
  return {target, e->Hash};
}

std::string lastAuthorForPath(const std::vector<Revision>& since, std::string_view path) {
  std::string author;
  for (const auto& rev : since) {
    for (const auto& op : rev.Changeset.Operations) {
      bool touches = false;
      if (op.Op == "create" || op.Op == "update" || op.Op == "delete") {
        touches = normPath(op.Path) == path;
      } else if (op.Op == "rename") {
        touches = normPath(op.From) == path || normPath(op.Path) == path;
      }
      if (touches) author = rev.Changeset.AuthorPerson;
    }
  }
  return author;
}

std::vector<Operation> ResolveStaleChangeset(const std::vector<ManifestEntry>& base,
                                             const std::vector<ManifestEntry>& current,
                                             const std::vector<Revision>& since, std::string_view author,
                                             const std::vector<Operation>& ops, int64_t now) {
  // Indexes rather than maps of copies: a stale submission into a large room looks up
  // a few paths, and copying the manifests twice would cost more than the rest.
  const ManifestIndex b(base);
  return ResolveStaleChangeset([&](const std::string& path) { return b.Find(path); }, ManifestIndex(current), since,
                               author, ops, now);
}

std::set<std::string> pathsTouched(const std::vector<Revision>& since) {
  std::set<std::string> out;
  for (const auto& rev : since) {
    for (const auto& op : rev.Changeset.Operations) {
      if (std::string p = normPath(op.Path); !p.empty()) out.insert(std::move(p));
      if (std::string from = normPath(op.From); !from.empty()) out.insert(std::move(from));
    }
  }
  return out;
}

std::vector<Operation> ResolveStaleChangeset(const ManifestLookup& base, const ManifestIndex& c,
                                             const std::vector<Revision>& since, std::string_view author,
                                             const std::vector<Operation>& ops, int64_t now) {
  auto find = [&](const auto& m, const std::string& path) -> const ManifestEntry* {
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ManifestIndex>) {
      return m.Find(path);
    } else {
      return m(path);
    }
  };
  const ManifestLookup& b = base;
  // Every path of the current manifest is taken, and each name handed out here.
  std::set<std::string> added;
  const auto taken = [&](const std::string& p) { return c.Find(p) != nullptr || added.contains(p); };
  auto conflictCopy = [&](const std::string& path, std::string_view who) {
    std::string name = uniqueConflictPath(path, who, now, taken);
    added.insert(name);
    return name;
  };

  std::vector<Operation> out;
  for (const auto& op : ops) {
    if (!knownKind(op.Op)) continue;
    const std::string path = normPath(op.Path);
    if (op.Op == "create" || op.Op == "update") {
      if (path.empty() || base::TrimUnicodeSpace(op.Hash).empty()) continue;
      const ManifestEntry* now_there = find(c, path);
      if (now_there != nullptr && now_there->Hash == op.Hash) continue;
      const ManifestEntry* was_there = find(b, path);
      if (op.Op == "create" && now_there == nullptr) {
        out.push_back(fileOp("create", path, op.Hash));
      } else if (op.Op == "update" && now_there != nullptr && was_there != nullptr &&
                 now_there->Hash == was_there->Hash) {
        out.push_back(fileOp("update", path, op.Hash));
      } else {
        out.push_back(fileOp("create", conflictCopy(path, author), op.Hash));
      }
    } else if (op.Op == "delete") {
      const ManifestEntry* was_there = path.empty() ? nullptr : find(b, path);
      const ManifestEntry* now_there = path.empty() ? nullptr : find(c, path);
      if (was_there == nullptr || now_there == nullptr) continue;
      if (now_there->Hash != was_there->Hash) {
        // Someone changed the file since the base: their content survives under a name
        // that says whose it was.
        out.push_back(fileOp("create", conflictCopy(path, lastAuthorForPath(since, path)), now_there->Hash));
      }
      out.push_back(fileOp("delete", path, ""));
    } else {
      const std::string from = normPath(op.From);
      if (from.empty() || path.empty()) continue;
      const ManifestEntry* was_there = find(b, from);
      if (was_there == nullptr) continue;
      if (const ManifestEntry* now_there = find(c, from); now_there != nullptr) {
        if (now_there->Hash == was_there->Hash) {
          Operation rename = fileOp("rename", path, "");
          rename.From = from;
          out.push_back(std::move(rename));
        } else {
          out.push_back(fileOp("create", conflictCopy(path, author), was_there->Hash));
        }
        continue;
      }
      auto [target, target_hash] = renameTargetFrom(since, from, c);
      if (!target.empty()) {
        std::string dest = path;
        if (const ManifestEntry* at_dest = find(c, path); at_dest != nullptr && at_dest->Hash != target_hash) {
          dest = uniqueConflictPath(path, author, now, taken);
        }
        added.insert(dest);
        out.push_back(fileOp("create", std::move(dest), std::move(target_hash)));
      } else {
        out.push_back(fileOp("create", conflictCopy(path, author), was_there->Hash));
      }
    }
  }
  return out;
}

}  // namespace zar::hub
