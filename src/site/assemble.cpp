#include "site/assemble.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "site/page.h"
#include "site/player.h"
#include "site/records.h"

namespace zar::site {
namespace {

// Scratch folders of assemble runs inside the export; a run removes those a crash left.
constexpr std::string_view kScratchMark = ".zar-assemble-";

int urlDepth(std::string_view url_path) {
  std::string_view v = trimSlashes(url_path);
  if (v.empty()) return 0;
  int depth = 1;
  for (char c : v) depth += c == '/';
  return depth;
}

bool looksLikeFile(std::string_view path_part) {
  if (path_part.empty() || path_part.back() == '/') return false;
  size_t slash = path_part.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path_part : path_part.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

void removeScratchLeftovers(const std::string& out_abs) {
  auto entries = base::ReadDir(out_abs);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() && base::HasPrefix(e.name, kScratchMark)) (void)base::RemoveAll(base::Join(out_abs, e.name));
  }
}

// Removes the scratch folder on every way out.
struct scratchFolder {
  std::string abs;
  ~scratchFolder() {
    if (!abs.empty()) (void)base::RemoveAll(abs);
  }
};

}  // namespace

std::string rewriteAbsHrefs(std::string_view page, std::string_view prefix) {
  constexpr std::string_view kOpen = "href=\"/";
  std::string out;
  out.reserve(page.size());
  size_t pos = 0;
  for (;;) {
    size_t at = page.find(kOpen, pos);
    if (at == std::string_view::npos) break;
    size_t value = at + kOpen.size();
    size_t close = page.find('"', value);
    if (close == std::string_view::npos) break;
    out.append(page.substr(pos, value - pos - 1));  // up to and including the opening quote
    std::string_view v = page.substr(value, close - value);
    if (base::HasPrefix(v, "assets/")) {
      out += '/';
      out.append(v);
    } else {
      size_t cut = v.find_first_of("?#");
      std::string_view path_part = v.substr(0, cut);
      std::string_view suffix = cut == std::string_view::npos ? std::string_view() : v.substr(cut);
      out.append(prefix);
      if (looksLikeFile(path_part)) {
        out.append(trimSlashes(path_part));
      } else if (std::string_view seg = trimSlashes(path_part); !seg.empty()) {
        out.append(seg);
        out += "/index.html";
      } else {
        out += "index.html";
      }
      out.append(suffix);
    }
    out += '"';
    pos = close + 1;
  }
  out.append(page.substr(pos));
  return out;
}

std::string diskify(std::string_view page, int depth) {
  std::string prefix;
  for (int i = 0; i < depth; ++i) prefix += "../";
  std::string out = replaceAll(page, "href=\"/assets/", "href=\"" + prefix + "assets/");
  out = replaceAll(out, "src=\"/assets/", "src=\"" + prefix + "assets/");
  return rewriteAbsHrefs(out, prefix);
}

std::vector<Page> stampPages(std::string_view out, const std::vector<CatalogPage>& pages) {
  std::vector<Page> list;
  list.reserve(pages.size());
  std::string folder = files::MustSlash(out);
  for (const CatalogPage& p : pages) {
    std::string_view seg = trimSlashes(p.Path);
    std::string file = seg.empty() ? "index.html" : std::string(seg) + "/index.html";
    list.push_back(Page{p.ID, folder + "/" + file, "", p.Kind});
  }
  return list;
}

Result<AssembleResult> Assemble(std::string_view root, std::string_view out) {
  std::string rel = files::MustSlash(out);
  std::string out_abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, out_abs)) return Fail(files::ErrPathEscapes);
  std::unique_ptr<Player> player = ZAR_TRY(OpenPlayer(root, rel));
  std::vector<CatalogPage> pages = ZAR_TRY(player->Catalog().all());
  std::string home_id;
  for (const CatalogPage& p : pages) {
    if (p.Path == "/") {
      home_id = p.ID;
      break;
    }
  }

  removeScratchLeftovers(out_abs);
  scratchFolder scratch{ZAR_TRY(makeUniqueDir(out_abs, kScratchMark))};
  std::vector<std::string> written;  // export-relative files, in writing order
  written.reserve(pages.size() + 1);
  for (const CatalogPage& p : pages) {
    std::string text = ZAR_TRY(player->compose(std::nullopt, false, 1, p));
    text = diskify(text, urlDepth(p.Path));
    std::string file = p.ID == home_id ? "index.html" : std::string(trimSlashes(p.ID)) + "/index.html";
    ZAR_CHECK(writeExportFile(base::Join(scratch.abs, file), text));
    written.push_back(std::move(file));
  }
  ZAR_CHECK(writeSitemap(scratch.abs, rel, stampPages(rel, pages)));
  written.emplace_back("sitemap.xml");
  ZAR_CHECK(player->Close());

  // Everything composed and wrote: only now are the old files replaced.
  for (const std::string& file : written) {
    std::string from = base::Join(scratch.abs, file);
    std::string to = base::Join(out_abs, file);
    ZAR_CHECK(base::MkdirAll(base::Dir(to), 0755));
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", from + " " + to, errno));
  }
  return AssembleResult{rel, static_cast<int64_t>(pages.size())};
}

}  // namespace zar::site
