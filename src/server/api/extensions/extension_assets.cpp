#include "server/api/extensions/extension_assets.h"

#include <cstdio>

#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "server/api/extensions/extension_manage.h"
#include "server/origin.h"
#include "server/respond.h"
#include "server/ui.h"

namespace zar::server::api::extensions {

void handleExtensionAsset(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.PathValue("path");
  // Judged on the form the engine resolves, so that "./__dev/..." or backslashes do not
  // reach a development folder past the locality test.
  const bool development = base::HasPrefix(base::Clean(base::ToSlash(path)), "__dev/");
  if (development && !extensionDevelopmentLocal(r.RemoteAddr)) {
    return net::HttpError(w, "extension development is local-only", 403);
  }
  auto asset = e.Extensions().ExtensionAsset(r.PathValue("id"), path);
  if (!asset) {
    const std::string& text = asset.error().Message();
    const bool refused = text.find("invalid") != text.npos || text.find("escapes") != text.npos;
    return writeExtensionError(w, refused ? 400 : 404, text);
  }
  app::ExtensionAssetReader& reader = *asset->Reader;
  net::Header& h = w.Headers();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-cache");
  if (development) {
    // A linked folder changes under the browser while it is worked on: never a 304.
    h.Set("Cache-Control", "no-store");
    r.Headers.Del("If-Modified-Since");
    r.Headers.Del("If-None-Match");
  }
  if (std::string_view type = contentTypeByExtension(path); !type.empty()) h.Set("Content-Type", type);
  const FileSpan read = [&reader](int64_t off, char* buf, size_t n) -> Result<size_t> {
    ZAR_CHECK(reader.Seek(off, SEEK_SET));
    return reader.Read(buf, n);
  };
  serveOpenFile(w, r, read, asset->Info.size, base::Time::FromUnixNano(asset->Info.mtime_ns), "");
  (void)reader.Close();
}

}  // namespace zar::server::api::extensions
