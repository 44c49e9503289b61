#include "menus/file.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::menus {

namespace {

// Far above any authored arrangement (at most a few hundred nodes and the bookmarks);
// a larger file is not ours to parse whole.
constexpr size_t kMaxFileBytes = 8 << 20;

constexpr size_t kMaxBarNodes = 10;
constexpr int kMaxGroups = 8;
constexpr int kMaxGroupDepth = 2;
constexpr size_t kMaxGroupChildren = 12;
constexpr int kMaxNestedGroups = 4;
constexpr size_t kMaxGroupLabel = 40;
constexpr size_t kMaxTitle = 80;
constexpr size_t kMaxIDBytes = 80;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

template <class Pred>
bool runesAll(std::string_view s, Pred ok) {
  if (s.empty() || s.size() > kMaxIDBytes) return false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.cp == base::kRuneError && r.width == 1) return false;
    if (!ok(r.cp)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// Decodes %XX escapes; false when an escape is malformed.
bool percentDecode(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

struct NodeCheck {
  std::set<std::string> seen_groups;
  int groups = 0;

  Status node(const Node& n, int depth) {
    std::string_view kind = n.Kind();
    if (kind == "item") {
      if (!n.Items.empty() || !n.Icon.empty()) return Fail(Errorf("%w: item %q mixes group fields", ErrInvalidNode, n.ID));
      if (!validID(n.ID)) return Fail(Errorf("%w: item id %q", ErrInvalidNode, n.ID));
      return {};
    }
    if (kind == "bookmarks") {
      if (!n.Items.empty() || !n.Icon.empty()) {
        return Fail(Errorf("%w: bookmarks holder cannot nest groups", ErrInvalidNode));
      }
      return {};
    }
    if (kind.empty()) return Fail(Errorf("%w: empty node", ErrInvalidNode));
    return group(n, depth);
  }

  Status group(const Node& n, int depth) {
    if (depth + 1 > kMaxGroupDepth) return Fail(Errorf("%w: group nesting too deep", ErrInvalidNode));
    std::string id = trimmed(n.Group);
    if (id.empty() || !validID(id)) return Fail(Errorf("%w: group id", ErrInvalidNode));
    if (!seen_groups.insert(id).second) return Fail(Errorf("%w: duplicate group %q", ErrInvalidNode, id));
    if (++groups > kMaxGroups) return Fail(Errorf("%w: too many groups", ErrInvalidNode));
    if (trimmed(n.Label).empty()) return Fail(Errorf("%w: group %q needs a label", ErrInvalidNode, id));
    if (base::RuneCount(n.Label) > kMaxGroupLabel) return Fail(Errorf("%w: group label too long", ErrInvalidNode));
    if (!n.Icon.empty() && !validIcon(n.Icon)) return Fail(Errorf("%w: group %q has bad icon", ErrInvalidNode, id));
    if (n.Items.size() > kMaxGroupChildren) {
      return Fail(Errorf("%w: group %q has too many children", ErrInvalidNode, id));
    }
    int nested = 0;
    for (const Node& c : n.Items) nested += c.Kind() == "group" ? 1 : 0;
    if (nested > kMaxNestedGroups) return Fail(Errorf("%w: group %q has too many nested groups", ErrInvalidNode, id));
    for (const Node& c : n.Items) {
      std::string_view kind = c.Kind();
      if (kind == "item") {
        if (c.ID == id || !validID(c.ID)) return Fail(Errorf("%w: group %q has a bad item", ErrInvalidNode, id));
      } else if (kind == "group") {
        ZAR_CHECK(group(c, depth + 1));
      } else {
        return Fail(Errorf("%w: group %q has a bad child", ErrInvalidNode, id));
      }
    }
    return {};
  }
};

Status decodeChild(json::Parser& p, Node& n) {
  if (p.Peek() == json::Kind::String) {
    n = Node{};
    return p.ReadString(n.ID);
  }
  return JsonDecode(p, n);
}

}  // namespace

std::string_view Node::Kind() const {
  if (!Group.empty()) return "group";
  if (ID == "bookmarks") return "bookmarks";
  if (!ID.empty()) return "item";
  return "";
}

void JsonEncode(json::Writer& w, const Node& n) {
  w.BeginObject();
  if (!n.ID.empty()) {
    w.KeyPlain("id");
    w.String(n.ID);
  }
  if (!n.Group.empty()) {
    w.KeyPlain("group");
    w.String(n.Group);
  }
  if (!n.Label.empty()) {
    w.KeyPlain("label");
    w.String(n.Label);
  }
  if (!n.Icon.empty()) {
    w.KeyPlain("icon");
    w.String(n.Icon);
  }
  if (!n.Items.empty()) {
    w.KeyPlain("items");
    w.BeginArray();
    for (const Node& c : n.Items) JsonEncode(w, c);
    w.EndArray();
  }
  w.EndObject();
}

Status JsonDecode(json::Parser& p, Node& n) {
  if (p.SkipNull()) return {};
  if (p.Peek() != json::Kind::Object) return Fail(p.TypeError("menus.Node"));
  ZAR_CHECK(p.BeginObject());
  std::string_view key;
  while (p.NextMember(key)) {
    if (base::EqualFoldAscii(key, "id")) {
      if (!p.SkipNull()) ZAR_CHECK(p.ReadString(n.ID));
    } else if (base::EqualFoldAscii(key, "group")) {
      if (!p.SkipNull()) ZAR_CHECK(p.ReadString(n.Group));
    } else if (base::EqualFoldAscii(key, "label")) {
      if (!p.SkipNull()) ZAR_CHECK(p.ReadString(n.Label));
    } else if (base::EqualFoldAscii(key, "icon")) {
      if (!p.SkipNull()) ZAR_CHECK(p.ReadString(n.Icon));
    } else if (base::EqualFoldAscii(key, "items")) {
      n.Items.clear();
      if (p.SkipNull()) continue;
      if (p.Peek() != json::Kind::Array) return Fail(p.TypeError("[]menus.Node"));
      ZAR_CHECK(p.BeginArray());
      while (p.NextElement()) {
        Node child;
        ZAR_CHECK(decodeChild(p, child));
        n.Items.push_back(std::move(child));
      }
      ZAR_CHECK(p.Check());
    } else {
      ZAR_CHECK(p.Skip());
    }
  }
  return p.Check();
}

std::string FilePath(const std::string& root) { return base::Join(root, ".zevarizov", "menus.json"); }

Result<std::optional<File>> Load(const std::string& root) {
  auto text = base::ReadFileLimited(FilePath(root), kMaxFileBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::optional<File>{};
    return Fail(text.error());
  }
  File f;
  if (auto st = json::Decode(*text, f); !st) return Fail(Errorf("menus.json: %w", st.error()));
  if (f.V == 0) f.V = 1;
  if (f.V != 1) return Fail(Errorf("%w %d", ErrUnsupportedVersion, f.V));
  return std::optional<File>(std::move(f));
}

Status Save(const std::string& root, File* file) {
  if (file == nullptr) return Fail("menus: nil file");
  ZAR_CHECK(Validate(file));
  file->V = 1;
  const std::string dir = base::Join(root, ".zevarizov");
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  std::string text = ZAR_TRY(json::EncodeIndentedLine(*file));
  // Temporary file and rename: a concurrent reader sees the old file or the new one, never a mix.
  return base::WriteFileAtomic(FilePath(root), text, 0644);
}

Status Remove(const std::string& root) {
  const std::string path = FilePath(root);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Status Validate(File* file) {
  if (file == nullptr) return Fail("menus: nil file");
  if (file->V != 0 && file->V != 1) return Fail(Errorf("%w %d", ErrUnsupportedVersion, file->V));
  if (file->Bar.size() > kMaxBarNodes) return Fail(Errorf("%w: too many bar nodes", ErrInvalidNode));
  NodeCheck check;
  for (const Node& n : file->Bar) ZAR_CHECK(check.node(n, 0));
  for (const Node& n : file->Menu) ZAR_CHECK(check.node(n, 0));
  for (const std::string& h : file->Hidden) {
    if (trimmed(h).empty()) return Fail(Errorf("%w: empty hidden id", ErrInvalidNode));
  }
  for (Bookmark& b : file->Bookmarks) ZAR_CHECK(normalizeBookmark(b, false));
  return {};
}

Status normalizeBookmark(Bookmark& b, bool allow_new_id) {
  b.Title = trimmed(b.Title);
  b.Href = trimmed(b.Href);
  if (b.Title.empty()) b.Title = b.Href;
  if (base::RuneCount(b.Title) > kMaxTitle) {
    std::string_view rest = b.Title;
    size_t bytes = 0;
    for (size_t i = 0; i < kMaxTitle; ++i) {
      size_t w = base::DecodeRune(rest).width;
      bytes += w;
      rest.remove_prefix(w);
    }
    b.Title.resize(bytes);
  }
  if (!validHref(b.Href)) return Fail(ErrBookmarkHref);
  if (b.ID.empty()) {
    if (!allow_new_id) return Fail(Errorf("%w: bookmark id", ErrInvalidNode));
    b.ID = ZAR_TRY(newID("b"));
  } else if (!validID(b.ID)) {
    return Fail(Errorf("%w: bookmark id %q", ErrInvalidNode, b.ID));
  }
  if (!b.Extras.Empty() && !json::Valid(b.Extras.Text())) b.Extras = json::Raw();
  return {};
}

Result<std::string> newID(std::string_view prefix) {
  std::string hex = ZAR_TRY(base::RandomHex(12));
  return std::string(prefix) + hex;
}

bool validID(std::string_view s) {
  return runesAll(s, [](char32_t c) {
    return base::IsLetter(c) || base::IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

bool validIcon(std::string_view s) {
  return runesAll(s, [](char32_t c) { return base::IsLetter(c) || base::IsDigit(c) || c == '-' || c == '_'; });
}

bool validHref(std::string_view s) {
  if (s.empty() || s[0] != '/' || base::HasPrefix(s, "//")) return false;
  // A reference beginning with one slash has no scheme and no host; what is left to
  // check is that it parses and that its decoded path cannot climb.
  std::string_view path = s.substr(0, s.find_first_of("?#"));
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string decoded;
  if (!percentDecode(path, decoded)) return false;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    if (!percentDecode(s.substr(hash + 1), fragment)) return false;
  }
  return !decoded.empty() && decoded.find("..") == std::string::npos;
}

}  // namespace zar::menus
