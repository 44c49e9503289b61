// The memory copy of types.sqlite: its load, its upkeep after every committed write,
// and every read of Store. Every read walks all rows; only extra fields are cached.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/sqlite.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "doctypes/index.h"
#include "doctypes/internal.h"
#include "doctypes/store.h"

namespace zar::doctypes {
namespace {

int byteCmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool typeMatches(const Row& r, std::string_view type_id) { return type_id.empty() || r.TypeID == type_id; }

// A deep copy of row without its Props: the form rows take in the copy and in pages.
Row cloneRow(const Row& r) {
  Row out;
  out.TypeID = r.TypeID;
  out.Path = r.Path;
  out.Name = r.Name;
  out.Title = r.Title;
  out.Excerpt = r.Excerpt;
  out.Cover = r.Cover;
  out.Blocks = r.Blocks;
  out.Modified = r.Modified;
  out.PropMap = r.PropMap;
  out.Lists = r.Lists;
  return out;
}

std::shared_ptr<const Row> slimRow(const Row& r) { return std::make_shared<const Row>(cloneRow(r)); }

// Calls fn for each value of row under key, in the order rowValues gives them. The key
// comes as a std::string because the row's maps look up by std::string only, and
// callers walking many rows make it once.
template <class Fn>
void eachValue(const Row& row, const std::string& key, Fn&& fn) {
  if (key == "title" && !row.Title.empty()) return fn(std::string_view(row.Title));
  if (key == "cover" && !row.Cover.empty()) return fn(std::string_view(row.Cover));
  if (auto it = row.Lists.find(key); it != row.Lists.end() && !it->second.empty()) {
    for (const std::string& v : it->second) fn(std::string_view(v));
    return;
  }
  if (auto it = row.PropMap.find(key); it != row.PropMap.end() && !it->second.empty()) {
    fn(std::string_view(it->second));
  }
}

bool rowHas(const Row& row, const std::string& key) {
  bool has = false;
  eachValue(row, key, [&](std::string_view) { has = true; });
  return has;
}

bool rowHasValue(const Row& row, const std::string& key, std::string_view want) {
  bool found = false;
  eachValue(row, key, [&](std::string_view v) { found = found || v == want; });
  return found;
}

// One key's tally while core fields are counted; last_row keeps a document from
// counting twice for the same key. Values are views into the rows being counted,
// gathered in a vector and made unique once at the end, which is far cheaper than a
// hash set over 100,000 mostly different titles.
struct acc {
  int64_t have = 0;
  std::vector<std::string_view> values;
  size_t last_row = static_cast<size_t>(-1);

  void add(size_t row, std::string_view v) {
    if (last_row != row) {
      last_row = row;
      have++;
    }
    values.push_back(v);
  }
};

template <class T>
int64_t distinctCount(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  return static_cast<int64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// The load's reading of one docs row; an error marks the row malformed.
Result<std::shared_ptr<Row>> scanDoc(base::sqlite::Stmt& st) {
  for (int c = 0; c < 8; c++) {
    if (st.IsNull(c)) return Fail(Errorf("column %s is NULL", st.ColumnName(c)));
  }
  if (st.Type(6) != base::sqlite::ColumnType::Integer) {
    return Fail(Errorf("blocks %q is not an integer", st.Text(6)));
  }
  auto row = std::make_shared<Row>();
  row->TypeID = st.Text(0);
  row->Path = st.Text(1);
  row->Name = st.Text(2);
  row->Title = st.Text(3);
  row->Excerpt = st.Text(4);
  row->Cover = st.Text(5);
  row->Blocks = st.Int64(6);
  // ParseRfc3339 takes both the form with a fraction of up to nine digits and the one without.
  row->Modified = ZAR_TRY(st.Time(7));
  return row;
}

// What a sort key compares; the text kinds compare lower-cased text.
enum class SortBy { File, Cover, Title, Excerpt, Blocks, Modified, Prop };

SortBy sortKind(std::string_view key) {
  if (key == "file") return SortBy::File;
  if (key == "cover") return SortBy::Cover;
  if (key == "title") return SortBy::Title;
  if (key == "excerpt") return SortBy::Excerpt;
  if (key == "blocks") return SortBy::Blocks;
  if (key == "modified") return SortBy::Modified;
  return SortBy::Prop;
}

bool lowerCased(SortBy k) { return k != SortBy::Cover && k != SortBy::Blocks && k != SortBy::Modified; }

// The text a text kind compares, before lower-casing.
std::string_view sortText(SortBy k, const std::string& key, const Row& r) {
  switch (k) {
    case SortBy::File: return r.Path;
    case SortBy::Cover: return r.Cover;
    case SortBy::Title: return r.Title;
    case SortBy::Excerpt: return r.Excerpt;
    case SortBy::Blocks:
    case SortBy::Modified: return {};
    case SortBy::Prop: break;
  }
  auto it = r.PropMap.find(key);
  return it == r.PropMap.end() ? std::string_view() : std::string_view(it->second);
}

// The comparisons that need no lower-cased text.
int compareRaw(SortBy k, const Row& a, const Row& b) {
  if (k == SortBy::Blocks) return threeWay(a.Blocks, b.Blocks);
  if (k == SortBy::Modified) return threeWay(a.Modified, b.Modified);
  return byteCmp(a.Cover, b.Cover);
}

}  // namespace

int nocaseCmp(std::string_view a, std::string_view b) { return byteCmp(base::ToLowerString(a), base::ToLowerString(b)); }

int compareRows(std::string_view key, const Row& a, const Row& b) {
  SortBy k = sortKind(key);
  if (!lowerCased(k)) return compareRaw(k, a, b);
  std::string owned(key);
  return nocaseCmp(sortText(k, owned, a), sortText(k, owned, b));
}

std::vector<std::string_view> rowValues(const Row& row, std::string_view key) {
  std::vector<std::string_view> out;
  eachValue(row, std::string(key), [&](std::string_view v) { out.push_back(v); });
  return out;
}

void sortPropValues(std::vector<PropValue>& values) {
  std::vector<std::pair<std::string, PropValue>> keyed;
  keyed.reserve(values.size());
  for (PropValue& v : values) {
    std::string lower = base::ToLowerString(v.Value);
    keyed.emplace_back(std::move(lower), std::move(v));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.second.Docs != y.second.Docs) return x.second.Docs > y.second.Docs;
    if (x.first != y.first) return x.first < y.first;
    return x.second.Value < y.second.Value;
  });
  values.clear();
  for (auto& k : keyed) values.push_back(std::move(k.second));
}

bool IsCoreKey(const Type* t, std::string_view key) {
  // Walks Fields rather than Type::Field so hand-built types answer the same.
  if (t != nullptr &&
      std::any_of(t->Fields.begin(), t->Fields.end(), [&](const FieldDef& f) { return f.Key == key; })) {
    return true;
  }
  return std::find(std::begin(kCoreKeys), std::end(kCoreKeys), key) != std::end(kCoreKeys);
}

std::string FieldLabel(const Type* t, std::string_view key) { return t == nullptr ? std::string(key) : t->LabelFor(key); }

std::pair<std::string, std::string> normalizeSort(const ListOpts& o) {
  std::string key(base::TrimUnicodeSpace(o.Sort));
  if (key.empty()) key = "modified";
  std::string order = base::ToLowerString(base::TrimUnicodeSpace(o.Order)) == "asc" ? "asc" : "desc";
  return {std::move(key), std::move(order)};
}

// ---------------------------------------------------------------------------
// Loading

Status Store::ensureIndex() {
  {
    std::shared_lock read(imu_);
    if (idx_) return {};
  }
  std::vector<std::pair<std::string, Error>> skipped;
  Status st;
  {
    std::lock_guard w(wmu_);
    std::unique_lock write(imu_);
    if (idx_) return {};
    st = loadIndexLocked(skipped);
  }
  // Reported after both locks are gone, so the log may take as long as it likes.
  if (skipped_) {
    for (const auto& [path, err] : skipped) skipped_(path, err);
  }
  return st;
}

Status Store::loadIndexLocked(std::vector<std::pair<std::string, Error>>& skipped) {
  if (!db_) return Fail(base::sqlite::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Read());
  std::unordered_map<std::string, std::shared_ptr<Row>> rows;
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT type_id, path, name, title, excerpt, cover, blocks, modified FROM docs"));
    while (ZAR_TRY(st.Step())) {
      // One bad row is left out rather than keeping every listing of the project empty.
      auto row = scanDoc(st);
      if (!row) {
        skipped.emplace_back(st.Text(1), Wrap(row.error(), "doctypes: skipped index row " + base::Quote(st.Text(1))));
        continue;
      }
      std::string path = (*row)->Path;
      rows[std::move(path)] = std::move(*row);
    }
  }
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT path, key, ord, value FROM doc_props ORDER BY path, ord"));
    while (ZAR_TRY(st.Step())) {
      auto it = rows.find(std::string(st.TextView(0)));
      if (it == rows.end()) continue;
      Row& r = *it->second;
      std::string key = st.Text(1);
      std::string value = st.Text(3);
      auto [pm, fresh] = r.PropMap.try_emplace(key, value);
      if (!fresh) {
        pm->second += ", ";
        pm->second += value;
      }
      r.Lists[std::move(key)].push_back(std::move(value));
    }
  }
  auto idx = std::make_unique<memIndex>();
  idx->rows.reserve(rows.size());
  for (auto& [path, row] : rows) idx->rows.emplace(path, std::move(row));
  idx_ = std::move(idx);
  return {};
}

// ---------------------------------------------------------------------------
// Upkeep, called by the writes after their commit while they hold wmu_

void Store::noteUpsert(const std::vector<Row>& rows) {
  std::unique_lock write(imu_);
  if (!idx_) return;
  for (const Row& r : rows) idx_->rows[r.Path] = slimRow(r);
  idx_->extras.clear();
  idx_->generation++;
}

void Store::noteUpsertMoved(std::vector<Row>& rows) {
  std::unique_lock write(imu_);
  if (!idx_) return;
  for (Row& r : rows) {
    // The copy's rows carry no Props, as slimRow makes them.
    r.Props = {};
    std::string path = r.Path;
    idx_->rows[std::move(path)] = std::make_shared<const Row>(std::move(r));
  }
  idx_->extras.clear();
  idx_->generation++;
}

void Store::noteDelete(std::string_view path) {
  std::unique_lock write(imu_);
  if (!idx_) return;
  idx_->rows.erase(std::string(path));
  idx_->extras.clear();
  idx_->generation++;
}

void Store::noteDeletePrefix(std::string_view folder_in) {
  std::string_view folder = folder_in;
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::unique_lock write(imu_);
  if (!idx_) return;
  std::erase_if(idx_->rows, [&](const auto& kv) {
    const std::string& p = kv.first;
    return p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
  });
  idx_->extras.clear();
  idx_->generation++;
}

void Store::noteKeepOnly(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> keep(paths.begin(), paths.end());
  std::unique_lock write(imu_);
  if (!idx_) return;
  std::erase_if(idx_->rows, [&](const auto& kv) { return !keep.contains(kv.first); });
  idx_->extras.clear();
  idx_->generation++;
}

// ---------------------------------------------------------------------------
// Reads

Status Store::Warm() { return ensureIndex(); }

Result<ListPage> Store::List(std::string_view type_id, const ListOpts& o) {
  ListPage page;
  page.Offset = std::max<int64_t>(o.Offset, 0);
  page.Limit = o.Limit;
  page.Query = o.Query;
  std::tie(page.Sort, page.Order) = normalizeSort(o);
  ZAR_CHECK(ensureIndex());

  std::vector<std::shared_ptr<const Row>> cand;
  {
    std::unordered_set<std::string_view> only(o.Paths.begin(), o.Paths.end());
    std::shared_lock read(imu_);
    cand.reserve(idx_->rows.size());
    for (const auto& [path, row] : idx_->rows) {
      if (!typeMatches(*row, type_id)) continue;
      if (!only.empty() && !only.contains(path)) continue;
      if (!o.MissingKey.empty()) {
        if (rowHas(*row, o.MissingKey)) continue;
      } else if (!o.FilterKey.empty() && !rowHasValue(*row, o.FilterKey, o.FilterValue)) {
        continue;
      }
      cand.push_back(row);
    }
  }

  // Rows never change once stored, so sorting after the lock is released is safe. Text
  // keys are lower-cased once per candidate rather than once per comparison.
  const SortBy kind = sortKind(page.Sort);
  const bool desc = page.Order == "desc";
  const bool text = lowerCased(kind);
  std::vector<std::pair<std::string, const Row*>> keyed;
  keyed.reserve(cand.size());
  for (const auto& r : cand) {
    keyed.emplace_back(text ? base::ToLowerString(sortText(kind, page.Sort, *r)) : std::string(), r.get());
  }
  auto before = [&](const auto& x, const auto& y) {
    int c = text ? byteCmp(x.first, y.first) : compareRaw(kind, *x.second, *y.second);
    if (desc) c = -c;
    if (c != 0) return c < 0;
    return x.second->Path < y.second->Path;
  };

  page.Total = static_cast<int64_t>(keyed.size());
  size_t start = std::min<size_t>(static_cast<size_t>(page.Offset), keyed.size());
  size_t end = keyed.size();
  if (o.Limit > 0 && start + static_cast<size_t>(o.Limit) < end) end = start + static_cast<size_t>(o.Limit);
  // Paths are unique, so the order is total: sorting only the head of the list gives
  // the same page as a full stable sort.
  if (end < keyed.size()) {
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(end), keyed.end(), before);
  } else {
    std::sort(keyed.begin(), keyed.end(), before);
  }
  page.Rows.reserve(end - start);
  for (size_t i = start; i < end; i++) page.Rows.push_back(cloneRow(*keyed[i].second));
  return page;
}

Result<std::vector<std::string>> Store::Paths(std::string_view type_id) {
  ZAR_CHECK(ensureIndex());
  std::vector<std::string> out;
  std::shared_lock read(imu_);
  for (const auto& [path, row] : idx_->rows) {
    if (typeMatches(*row, type_id)) out.push_back(path);
  }
  return out;
}

std::vector<Field> Store::coreFieldsLocked(std::string_view type_id, const Type* t) const {
  // Values are kept as views into the rows, which cannot go away while imu_ is held.
  std::vector<std::string> keys = listingKeys(t);
  // A listing has a dozen keys or so: a linear search beats hashing every property key.
  std::vector<acc> accs(keys.size());
  auto tally = [&](std::string_view k) -> acc* {
    for (size_t i = 0; i < keys.size(); i++) {
      if (keys[i] == k) return &accs[i];
    }
    return nullptr;
  };
  acc* title = tally("title");
  acc* cover = tally("cover");
  acc* excerpt = tally("excerpt");
  int64_t n = 0;
  // Instants rather than their RFC 3339 text: the UTC text of an instant is unique to it.
  std::vector<std::pair<int64_t, int32_t>> modified;
  std::vector<int64_t> blocks;
  for (const auto& [path, rp] : idx_->rows) {
    const Row& r = *rp;
    if (!typeMatches(r, type_id)) continue;
    size_t row_no = static_cast<size_t>(n++);
    if (!r.Title.empty()) title->add(row_no, r.Title);
    if (!r.Cover.empty()) cover->add(row_no, r.Cover);
    if (!r.Excerpt.empty()) excerpt->add(row_no, r.Excerpt);
    modified.emplace_back(r.Modified.Unix(), r.Modified.Nanosecond());
    blocks.push_back(r.Blocks);
    for (const auto& [k, items] : r.Lists) {
      if (k == "title" || items.empty()) continue;
      if (acc* a = tally(k)) {
        for (const std::string& item : items) a->add(row_no, item);
      }
    }
    for (const auto& [k, v] : r.PropMap) {
      if (v.empty() || k == "title" || k == "cover" || k == "excerpt") continue;
      acc* a = tally(k);
      if (a == nullptr) continue;
      if (auto it = r.Lists.find(k); it != r.Lists.end() && !it->second.empty()) continue;
      a->add(row_no, v);
    }
  }
  std::vector<Field> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string& k = keys[i];
    Field f;
    f.Key = k;
    f.Label = FieldLabel(t, k);
    f.Core = true;
    if (k == "file") {
      f.Docs = f.Distinct = n;
    } else if (k == "blocks") {
      f.Docs = n;
      f.Distinct = distinctCount(blocks);
    } else if (k == "broken") {
      f.Docs = n;
    } else if (k == "modified") {
      f.Docs = n;
      f.Distinct = distinctCount(modified);
    } else {
      f.Docs = accs[i].have;
      f.Distinct = distinctCount(accs[i].values);
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Field>> Store::loadExtras(std::string_view type_id, const Type* t) {
  ZAR_CHECK(ensureIndex());
  std::vector<std::string> listed_keys = listingKeys(t);
  std::unordered_set<std::string_view> listed(listed_keys.begin(), listed_keys.end());
  std::map<std::string, int64_t> counts;
  uint64_t generation = 0;
  {
    std::shared_lock read(imu_);
    generation = idx_->generation;
    for (const auto& [path, row] : idx_->rows) {
      if (!typeMatches(*row, type_id)) continue;
      for (const auto& [k, v] : row->PropMap) {
        if (!listed.contains(k)) counts[k]++;
      }
    }
  }
  std::vector<Field> out;
  out.reserve(counts.size());
  for (const auto& [k, c] : counts) out.push_back(Field{k, FieldLabel(t, k), IsCoreKey(t, k), c, c});
  std::unique_lock write(imu_);
  // A write between the count and now would make the list stale: leave it uncached then.
  if (idx_ && idx_->generation == generation) idx_->extras[std::string(type_id)] = out;
  return out;
}

Result<std::vector<Field>> Store::Fields(std::string_view type_id, const Type* t) {
  ZAR_CHECK(ensureIndex());
  std::optional<std::vector<Field>> extras;
  {
    std::shared_lock read(imu_);
    if (auto it = idx_->extras.find(type_id); it != idx_->extras.end()) extras = it->second;
  }
  if (!extras) extras = ZAR_TRY(loadExtras(type_id, t));
  std::vector<Field> out;
  {
    std::shared_lock read(imu_);
    out = coreFieldsLocked(type_id, t);
  }
  out.insert(out.end(), std::make_move_iterator(extras->begin()), std::make_move_iterator(extras->end()));
  return out;
}

FacetCounts Store::facetsLocked(std::string_view type_id, const std::vector<std::string>& keys,
                                const std::unordered_set<std::string>* paths) const {
  FacetCounts out;
  if (!idx_) return out;
  for (const std::string& key : keys) {
    std::unordered_map<std::string_view, int64_t> counts;
    int64_t missing = 0;
    std::vector<std::string_view> seen;
    for (const auto& [path, row] : idx_->rows) {
      if (!typeMatches(*row, type_id)) continue;
      if (paths != nullptr && !paths->empty() && !paths->contains(path)) continue;
      seen.clear();
      eachValue(*row, key, [&](std::string_view v) {
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
      });
      if (seen.empty()) {
        missing++;
        continue;
      }
      for (std::string_view v : seen) counts[v]++;
    }
    std::vector<PropValue> values;
    values.reserve(counts.size());
    for (const auto& [v, c] : counts) values.push_back(PropValue{std::string(v), c});
    sortPropValues(values);
    out.Values[key] = std::move(values);
    out.Missing[key] = missing;
  }
  return out;
}

FacetCounts Store::Facets(std::string_view type_id, const std::vector<std::string>& keys) {
  std::shared_lock read(imu_);
  return facetsLocked(type_id, keys, nullptr);
}

FacetCounts Store::FacetsForPaths(std::string_view type_id, const std::vector<std::string>& keys,
                                  const std::unordered_set<std::string>& paths) {
  std::shared_lock read(imu_);
  return facetsLocked(type_id, keys, &paths);
}

}  // namespace zar::doctypes
