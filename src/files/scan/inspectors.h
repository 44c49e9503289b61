// The built-in inspectors of the index and the order of the scan chain. Each inspector
// is an empty value without state; one instance serves all scan threads. The chain
// order is data (kInspectorOrder): inspectors of other packages (the media inspectors
// "image", "video" and "extract", the document inspectors) are slotted in by name, so
// adding them needs no change to the scanner.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/index/inspector.h"

namespace zar::files {

// The fourteen inspector names of a scan chain, in the order they run. Later
// inspectors read what earlier ones set ("hash" reads Kind from "text"...).
inline constexpr std::array<std::string_view, 14> kInspectorOrder = {
    "basic", "extension", "link", "text",    "mime",     "image",  "video",
    "lines", "hash",      "extract", "canvas", "sitetree", "layout", "article"};

// How much of a still image the image inspector reads (128 KiB).
inline constexpr int64_t kImageHeadBytes = 131072;

using InspectorChain = std::vector<std::shared_ptr<const Inspector>>;

// The built-in inspectors plus extra, ordered by kInspectorOrder. An extra inspector
// replaces a built-in of the same name; one whose name is not in the order runs last.
// A scan of the project passes the media inspectors among extra.
InspectorChain BuildInspectorChain(const InspectorChain& extra = {});

// "basic": Path, Name, Size, Modified, Permissions, Symlink, Created. Every file.
class BasicMetadataInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "basic"; }
  bool Supports(FileContext&) const override { return true; }
};

// "extension": Extension, lower-cased with its dot. Every file.
class ExtensionInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "extension"; }
  bool Supports(FileContext&) const override { return true; }
};

// "text": Kind ("text", "binary", or "unknown" for a symbolic link). Regular files and links.
class TextInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "text"; }
  bool Supports(FileContext& ctx) const override;
};

// "mime": Mime sniffed from the head. Regular files that are not managed links.
class MimeInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "mime"; }
  bool Supports(FileContext& ctx) const override;
};

// "lines": Lines of text files. Regular files that are not managed links.
class LineCountInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "lines"; }
  bool Supports(FileContext& ctx) const override;
};

// "hash": Hash of every regular file, and the leading text of text files.
class HashInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "hash"; }
  bool Supports(FileContext& ctx) const override;
};

// Width, Height, Camera, GPS and Taken of a still image the program decodes itself,
// read from its first kImageHeadBytes at abs; rec keeps what it had when the file
// cannot be read. The "image" inspector's part for every still but the engine-only ones.
void InspectStillHead(const std::string& abs, Record& rec);

}  // namespace zar::files
