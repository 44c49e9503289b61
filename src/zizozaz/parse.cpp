#include "zizozaz/parse.h"

#include <span>
#include <unordered_set>
#include <utility>

#include "base/hash.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "netfetch/fetch.h"
#include "xmlstream/reader.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz {

namespace {

constexpr std::string_view kContentModuleNS = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kDublinCoreNS = "http://purl.org/dc/elements/1.1/";

// The words of s (split at runs of Unicode white space) joined by single blanks.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t width = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      base::Rune r = base::DecodeRune(s.substr(i));
      width = r.width;
      space = base::IsSpace(r.cp);
    }
    if (space) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool skippedElement(const html::Node& n) {
  return n.IsElement() && (n.Name == "script" || n.Name == "style" || n.Name == "noscript" || n.Name == "template");
}

// Fills in the digest and says how long the record's canonical form is with it.
size_t digestRecord(Record& r) {
  r.Digest.clear();
  // A record holds only text, which always encodes.
  std::string enc = CanonicalJSON(r).value_or(std::string());
  r.Digest = base::Sha256Hex(enc);
  return enc.size() + r.Digest.size();  // the hex digest needs no escaping
}

// Gathers the records and warnings of one source under its bounds.
class recordSink {
 public:
  Status add(Record r) {
    size_t n = digestRecord(r);
    bytes_ += n;
    if (bytes_ > kMaxNormalizedBytes) {
      return Fail(Errorf("normalized records exceed %d MiB", static_cast<int64_t>(kMaxNormalizedBytes >> 20)));
    }
    if (!duplicate_ && !ids_.insert(r.ID).second) duplicate_ = r.ID;
    records_.push_back(std::move(r));
    return {};
  }
  void warn(std::string_view w) {
    if (warnings_.size() < kMaxWarnings) warnings_.emplace_back(w);
    ++warned_;
  }
  Result<Parsed> finish() && {
    if (duplicate_) return Fail(Errorf("duplicate record id %q", *duplicate_));
    Parsed out{std::move(records_), std::move(warnings_)};
    if (warned_ > kMaxWarnings) out.Warnings.emplace_back(kWarningsOmitted);
    return out;
  }

 private:
  std::vector<Record> records_;
  std::vector<std::string> warnings_;
  size_t warned_ = 0;
  size_t bytes_ = 0;
  std::unordered_set<std::string> ids_;
  std::optional<std::string> duplicate_;
};

// Clears what a feed source's fields list leaves out; an empty list keeps everything.
void keepFields(Record& r, const std::vector<std::string>& fields) {
  if (fields.empty()) return;
  auto named = [&](std::string_view f) {
    for (const std::string& x : fields) {
      if (x == f) return true;
    }
    return false;
  };
  if (!named("title")) r.Title.clear();
  if (!named("url")) r.URL.clear();
  if (!named("description")) r.Description.clear();
  if (!named("published")) r.Published.clear();
  if (!named("tags")) r.Tags.clear();
}

Status tooManyRecords() {
  return Fail(Errorf("source has more than %d records", static_cast<int64_t>(kMaxSourceRecords)));
}

// The walk for one feed type: counts items before they are decoded and hands each
// decoded one to make, which gives its record or none (a warning) for a skipped item.
Status walkFeed(std::string_view body, std::string_view container, std::string_view item, std::string_view skipped,
                const std::function<Result<std::optional<Record>>(const FeedItem&)>& make, const Source& source,
                recordSink& sink) {
  size_t seen = 0;
  ItemCallback cb;
  cb.Begin = [&]() -> Status {
    if (++seen > kMaxSourceRecords) return tooManyRecords();
    return {};
  };
  cb.Decoded = [&](const FeedItem& it) -> Status {
    std::optional<Record> r = ZAR_TRY(make(it));
    if (!r) {
      sink.warn(skipped);
      return {};
    }
    keepFields(*r, source.Fields);
    return sink.add(std::move(*r));
  };
  return streamFeedItems(body, container, item, cb);
}

Result<std::optional<Record>> rssRecord(const std::optional<net::URL>& base, const FeedItem& it) {
  std::string guid, title, link, description, encoded, pub_date, dc_date;
  std::vector<std::string> categories;
  for (const FeedElement& e : it.Children) {
    const std::string_view n = e.Local;
    if (n == "guid") guid = e.Text;
    else if (n == "title") title = e.Text;
    else if (n == "link") link = e.Text;
    else if (n == "description") description = e.Text;
    else if (n == "encoded" && e.Space == kContentModuleNS) encoded = e.Text;
    else if (n == "pubDate") pub_date = e.Text;
    else if (n == "date" && e.Space == kDublinCoreNS) dc_date = e.Text;
    else if (n == "category") categories.push_back(e.Text);
  }
  Record r;
  r.URL = absoluteURL(base, link);
  r.ID = trimmed(guid);
  if (r.ID.empty()) r.ID = r.URL;
  if (r.ID.empty()) return std::optional<Record>();
  r.Title = ZAR_TRY(cleanText(title));
  r.Description = ZAR_TRY(cleanText(!encoded.empty() ? encoded : description));
  r.Published = trimmed(!pub_date.empty() ? pub_date : dc_date);
  r.Tags = cleanTags(categories);
  return std::optional<Record>(std::move(r));
}

Result<std::optional<Record>> atomRecord(const std::optional<net::URL>& base, const FeedItem& it) {
  std::string id, title, summary, content, published, updated;
  std::vector<std::string> terms;
  Record r;
  for (const FeedElement& e : it.Children) {
    const std::string_view n = e.Local;
    if (n == "id") id = e.Text;
    else if (n == "title") title = e.Text;
    else if (n == "summary") summary = e.Text;
    else if (n == "content") content = e.Text;
    else if (n == "published") published = e.Text;
    else if (n == "updated") updated = e.Text;
    else if (n == "category") terms.emplace_back(e.Attr("term"));
    else if (n == "link" && r.URL.empty()) {
      std::string_view rel = e.Attr("rel");
      if (rel.empty() || rel == "alternate") r.URL = absoluteURL(base, e.Attr("href"));
    }
  }
  r.ID = trimmed(id);
  if (r.ID.empty()) r.ID = r.URL;
  if (r.ID.empty()) return std::optional<Record>();
  r.Title = ZAR_TRY(cleanText(title));
  r.Description = ZAR_TRY(cleanText(!summary.empty() ? summary : content));
  r.Published = trimmed(!published.empty() ? published : updated);
  r.Tags = cleanTags(terms);
  return std::optional<Record>(std::move(r));
}

// The events of a feed, cut into its items.
class feedWalk : public xmlstream::Handler {
 public:
  feedWalk(std::string_view container, std::string_view item, const ItemCallback& cb)
      : container_(container), item_(item), cb_(cb) {}

  Status StartElement(const xmlstream::Name& name, std::span<const xmlstream::Attribute> attrs) override {
    if (depth_ > 0) {
      if (depth_ == 1) {
        FeedElement& e = item_value_.Children.emplace_back();
        e.Space = name.Space;
        e.Local = name.Local;
        for (const xmlstream::Attribute& a : attrs) e.Attributes.emplace_back(a.Name.Local, a.Value);
      }
      ++depth_;
      return {};
    }
    if (name.Local == item_ && !open_.empty() && open_.back()) {
      if (cb_.Begin) ZAR_CHECK(cb_.Begin());
      item_value_.Children.clear();
      depth_ = 1;
      return {};
    }
    open_.push_back(name.Local == container_);
    return {};
  }

  Status EndElement(const xmlstream::Name&) override {
    if (depth_ > 0) {
      if (--depth_ == 0 && cb_.Decoded) return cb_.Decoded(item_value_);
      return {};
    }
    if (!open_.empty()) open_.pop_back();
    return {};
  }

  Status Text(std::string_view text) override {
    if (depth_ == 2) item_value_.Children.back().Text.append(text);
    return {};
  }

 private:
  std::string_view container_, item_;
  const ItemCallback& cb_;
  // Outside items: for each open element, whether it is a container.
  std::vector<bool> open_;
  // Inside an item: 1 in the item element, 2 in one of its children, more below.
  int depth_ = 0;
  FeedItem item_value_;  // the one item being decoded
};

// The first element below root (root excluded) that m accepts, in document order.
const html::Node* firstMatch(const selector::Matcher& m, const html::Node& root) {
  const html::Node* n = root.FirstChild;
  while (n) {
    if (n->IsElement() && m.Matches(*n)) return n;
    if (n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n != &root && !n->NextSibling) n = n->Parent;
    if (n == &root) break;
    n = n->NextSibling;
  }
  return nullptr;
}

// Splits at every ", "; empty pieces are no tags.
std::vector<std::string> splitTags(std::string_view joined) {
  std::vector<std::string> out;
  while (!joined.empty()) {
    size_t at = joined.find(", ");
    std::string_view piece = joined.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    joined.remove_prefix(at + 2);
  }
  return out;
}

// The records of a listing page, each handed to emit in the order of its item element.
Status listingRecords(const std::optional<net::URL>& base, std::string_view body, const Source& source,
                      const std::function<Status(Record)>& emit) {
  if (!source.Select) return Fail("html source has no select");
  auto doc = html::Parse(body);
  if (!doc) return Fail(Errorf("parse HTML: %w", doc.error()));
  selector::Matcher item = ZAR_TRY(selector::compileSelector(source.Select->Item));
  std::vector<const html::Node*> items = item.Select(doc->Root());
  if (items.size() > kMaxSourceRecords) {
    return Fail(Errorf("HTML listing has more than %d records", static_cast<int64_t>(kMaxSourceRecords)));
  }

  struct compiledField {
    const std::string* name;
    const FieldSelector* sel;
    bool scope;
    selector::Matcher matcher;
  };
  std::vector<compiledField> fields;
  for (const auto& [name, sel] : source.Select->Fields) {
    fields.push_back({&name, &sel, sel.Selector == ":scope", ZAR_TRY(selector::compileSelector(sel.Selector))});
  }

  for (const html::Node* el : items) {
    std::map<std::string_view, std::string> values;
    for (const compiledField& f : fields) {
      const bool is_url = *f.name == "url";
      auto value = [&](const html::Node& n) {
        std::string v;
        if (!f.sel->Attribute.empty()) {
          const std::string* a = n.Attr(f.sel->Attribute);
          v = a ? *a : "";
        } else {
          v = nodeText(n);
        }
        return is_url ? absoluteURL(base, v) : trimmed(v);
      };
      std::string out;
      if (*f.name == "tags") {
        std::vector<const html::Node*> candidates =
            f.scope ? std::vector<const html::Node*>{el} : f.matcher.Select(*el);
        for (const html::Node* c : candidates) {
          std::string v = value(*c);
          if (v.empty()) continue;
          if (!out.empty()) out += ", ";
          out += v;
        }
      } else if (const html::Node* c = f.scope ? el : firstMatch(f.matcher, *el)) {
        out = value(*c);
      }
      values[*f.name] = std::move(out);
    }

    Record r;
    r.ID = trimmed(values["id"]);
    if (r.ID.empty()) continue;
    r.Title = std::move(values["title"]);
    r.URL = std::move(values["url"]);
    r.Description = std::move(values["description"]);
    r.Published = std::move(values["published"]);
    r.Tags = splitTags(values["tags"]);
    for (auto& [name, v] : values) {
      if (!isRecordField(name) && !v.empty()) r.Fields.emplace(std::string(name), std::move(v));
    }
    ZAR_CHECK(emit(std::move(r)));
  }
  return {};
}

}  // namespace

std::string_view FeedElement::Attr(std::string_view local) const {
  for (const auto& [name, value] : Attributes) {
    if (name == local) return value;
  }
  return {};
}

Status streamFeedItems(std::string_view body, std::string_view container, std::string_view item,
                       const ItemCallback& callback) {
  feedWalk walk(container, item, callback);
  return xmlstream::Read(body, walk);
}

Result<std::vector<Record>> parseHTML(const std::optional<net::URL>& base, std::string_view body,
                                      const Source& source) {
  std::vector<Record> out;
  ZAR_CHECK(listingRecords(base, body, source, [&](Record r) -> Status {
    digestRecord(r);
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

Result<Parsed> Parse(const std::optional<net::URL>& base, std::string_view body, const Source& source) {
  if (body.size() > kMaxSourceBytes) return Fail(netfetch::ErrResponseTooLarge);
  recordSink sink;
  if (source.Type == "rss") {
    auto st = walkFeed(body, "channel", "item", "RSS item missing GUID and URL; skipped",
                       [&](const FeedItem& it) { return rssRecord(base, it); }, source, sink);
    if (!st) return Fail(Errorf("parse RSS: %w", st.error()));
  } else if (source.Type == "atom") {
    auto st = walkFeed(body, "feed", "entry", "Atom entry missing ID and URL; skipped",
                       [&](const FeedItem& it) { return atomRecord(base, it); }, source, sink);
    if (!st) return Fail(Errorf("parse Atom: %w", st.error()));
  } else if (source.Type == "html") {
    ZAR_CHECK(listingRecords(base, body, source, [&](Record r) { return sink.add(std::move(r)); }));
  } else {
    return Fail(Errorf("unsupported source type %q", source.Type));
  }
  return std::move(sink).finish();
}

std::string nodeText(const html::Node& node) {
  std::string raw;
  const html::Node* n = &node;
  while (n) {
    const bool skip = skippedElement(*n);
    if (!skip && n->Type == html::NodeType::Text) {
      raw += n->Data;
      raw += ' ';
    }
    if (!skip && n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n != &node && !n->NextSibling) n = n->Parent;
    if (n == &node) break;
    n = n->NextSibling;
  }
  return collapseSpace(raw);
}

Result<std::string> cleanText(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return std::string();
  if (t.find('<') != std::string_view::npos) {
    // Markup past the parser's bounds fails its source, as a listing page does; text
    // the parser cannot take otherwise is kept as written.
    if (auto bounded = html::CheckBounds(t); !bounded) return Fail(Errorf("parse HTML: %w", bounded.error()));
    if (auto doc = html::Parse(t)) return nodeText(doc->Root());
  }
  return collapseSpace(t);
}

std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& t : tags) {
    std::string c = collapseSpace(t);
    if (c.empty() || !seen.insert(base::ToLowerString(c)).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::string absoluteURL(const std::optional<net::URL>& base, std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return "";
  auto ref = net::ParseURL(t);
  if (!ref) return "";
  return base ? base->ResolveReference(*ref).String() : ref->String();
}

Record withDigest(Record record) {
  digestRecord(record);
  return record;
}

}  // namespace zar::zizozaz
