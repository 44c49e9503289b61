// The project files a page links to: what link a reference becomes (a copy under the
// export's "assets", the live server's asset route, or a public URL of a pushed copy),
// the copying, the resolution of a reference to a file that must stay inside its volume
// and out of ".zevarizov" (symbolic links resolved), the public keys of live asset URLs
// and their candidate paths, and the rewriting of project content URLs in rendered HTML.
// A publisher belongs to one page render and one thread; the free functions are pure or
// touch only the file system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/records.h"

namespace zar::site {

// A copy into the export that a page computed ahead of its turn leaves to that turn,
// so copies reach the stage in page order (two pages may name the same asset file).
struct pendingCopy {
  std::string src;
  std::string dst;
  std::string page;       // the publisher's page and the asset file name, for the
  std::string name;       // warning of a failed copy
  size_t warningAt = 0;  // where among the publisher's warnings that warning belongs
};

// The publishing context of one page render.
struct publisher {
  std::string root;    // absolute project root
  std::string out;     // absolute output (stage) folder; empty in live renders
  std::string page;    // page id: prefixes copied names and warnings
  bool absolute = false;  // export links begin with "/assets/" instead of "assets/"
  std::string prefix;  // the live site's URL prefix; empty outside live renders
  std::function<std::string(std::string_view)> contentURL;  // may be empty
  PathResolver resolve;                                     // may be empty
  std::vector<std::string> warnings;
  // Set: copies are recorded here instead of made; see runCopies.
  std::vector<pendingCopy>* deferred = nullptr;

  // Live when a prefix is set or there is no output folder.
  bool live() const { return !prefix.empty() || out.empty(); }
  // The link for ref ("" for a blank one); in export mode the file is copied, and a
  // file that cannot be published gives a warning but keeps its link.
  std::string href(std::string_view ref);
};

// The public URL the hook gives for ref when it is an http(s) URL, else "".
std::string remoteAssetURL(const std::function<std::string(std::string_view)>& content_url, std::string_view ref);
// path under the live prefix.
std::string liveJoin(std::string_view prefix, std::string_view path);
// The live asset URL of a public key.
std::string liveAssetURL(std::string_view prefix, std::string_view key);
// Makes the copies in order, putting the warning of each failed copy into warnings
// (the page's, in which the publisher's own begin at offset) where the publisher would
// have put it; answers how many warnings it added.
size_t runCopies(const std::vector<pendingCopy>& copies, size_t offset, std::vector<std::string>& warnings);
// Copies a layout asset into out's "assets" under its asset base name.
Status copyAsset(std::string_view root, std::string_view out, std::string_view ref, const PathResolver& resolve);
// Copies the regular file src to dst (dst's folders made, dst truncated, no temporary file).
Status copyFile(const std::string& src, const std::string& dst);
// The file behind ref: through resolve when it answers, else in the home folder. The
// answer, with links resolved, must lie inside its volume folder and not in a
// ".zevarizov" folder; a missing file keeps its lexical path so that its use reports it.
Result<std::string> resolveAssetAbs(std::string_view root, std::string_view ref, const PathResolver& resolve);
// The key of ref in live asset URLs: the home-relative path, or "<volume>/<rel>".
std::string publicAssetKey(std::string_view ref);
// The project paths a live asset key may stand for, in the order to try.
std::vector<std::string> assetZarPathCandidates(std::string_view key);
// The file name under which a layout asset is copied.
std::string assetBaseName(std::string_view ref);
// Ok when abs is an existing entry that is not a folder (ErrIsDirectory).
Status statAssetFile(const std::string& abs);
// html with every project content URL replaced by the publisher's link for its path.
std::string rewriteInspectorURLs(std::string_view html, publisher& pub);

}  // namespace zar::site
