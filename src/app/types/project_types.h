// The type room: the engine's face of the document-type registry. The catalogue with
// its on-disk cache (.zevarizov/cache/types/<identity>.json) and entity tag, switching
// a type on or off, the type of a path, one typed document as a view with its file
// targets looked up, its rendering through the type's templates (saved or unsaved
// body), a type's field summary, the listings of a type's documents with facets and
// broken-reference counts, and the starter content of new files.
//
// Thread-safe: the registry is read under the types read lock at each use; the main
// lock is taken only to open stores, take the reference-check environment and resolve
// paths, never while a template is filled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "doctypes/index.h"
#include "doctypes/registry.h"
#include "doctypes/view.h"

namespace zar::app {

class Core;
class VolumeLooks;
class FileIndex;
class ProjectSync;

// One listed document of a type.
struct DocSummary {
  std::string Path;  // volume path
  std::string Name;
  std::string Title;
  std::string Excerpt;
  std::string Cover;
  int64_t Blocks = 0;
  int64_t Broken = 0;
  base::Time Modified;
  json::Value Values;  // null when the document has no values
  std::map<std::string, std::string> Props;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using D = DocSummary;
    return json::Fields(Field("path", &D::Path), Field("name", &D::Name), Field("title", &D::Title),
                        Field("excerpt", &D::Excerpt, OmitEmpty), Field("cover", &D::Cover, OmitEmpty),
                        Field("blocks", &D::Blocks, OmitEmpty), Field("broken", &D::Broken, OmitEmpty),
                        Field("modified", &D::Modified), Field("values", &D::Values, OmitEmpty),
                        Field("props", &D::Props, OmitEmpty));
  }
};

// One page of a type's documents with the type's field summary and facets.
struct TypeListing {
  std::string Type;
  std::vector<DocSummary> Docs;
  std::vector<doctypes::Field> Fields;
  std::map<std::string, std::vector<doctypes::PropValue>> Facets;
  std::map<std::string, int64_t> Missing;
  int64_t Total = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Q;
  std::string Sort;
  std::string Order;
  std::map<std::string, std::string> Filters;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using L = TypeListing;
    return json::Fields(Field("type", &L::Type), Field("docs", &L::Docs), Field("fields", &L::Fields, OmitEmpty),
                        Field("facets", &L::Facets, OmitEmpty), Field("missing", &L::Missing, OmitEmpty),
                        Field("total", &L::Total), Field("offset", &L::Offset), Field("limit", &L::Limit),
                        Field("q", &L::Q, OmitEmpty), Field("sort", &L::Sort, OmitEmpty),
                        Field("order", &L::Order, OmitEmpty), Field("filters", &L::Filters, OmitEmpty));
  }
};

// A type handed out of the registry; it keeps that registry alive after a reload.
using TypeRef = std::shared_ptr<const doctypes::Type>;

class ProjectTypes {
 public:
  // reload rebuilds the engine's registry (and purges the types cache).
  ProjectTypes(Core& core, FileIndex& index, ProjectSync& sync, std::function<Status()> reload)
      : core_(core), index_(index), sync_(sync), reload_(std::move(reload)) {}

  // Every registered type in registry order; empty without a registry.
  std::vector<doctypes::TypeInfo> Types();
  // The type whose id is the trimmed argument; "unknown document type" otherwise.
  Result<TypeRef> Type(std::string_view id);
  // Writes the project's type.toml with the flag, reloads the types and answers the new Info.
  Result<doctypes::TypeInfo> SetTypeEnabled(std::string_view id, bool enabled);
  // The type claiming the path's extension; "not a typed document" otherwise.
  Result<TypeRef> TypeForPath(std::string_view path);
  // The field summary of a type.
  Result<std::vector<doctypes::Field>> TypeProps(const base::Context& ctx, std::string_view id);
  // One document as a view with its file targets looked up.
  Result<doctypes::DocView> TypeDoc(const base::Context& ctx, std::string_view id, std::string_view path);
  // What a render took from elsewhere than its document, the types, the project's files
  // and the sync store: set when the document names files, which are looked up in the
  // file index, or lies on another volume.
  struct RenderReach {
    bool outside = false;
  };
  // The saved document rendered through the template of role; reach, when given, says
  // where the answer came from; looks, when given, is the batch's volume looks
  // (Core::resolvedMemberFile).
  Result<std::string> TypeRender(const base::Context& ctx, std::string_view id, std::string_view path,
                                 std::string_view role, RenderReach* reach = nullptr,
                                 VolumeLooks* looks = nullptr);
  // An unsaved body for path (which need not exist) rendered through the template of role.
  Result<std::string> TypeRenderBody(const base::Context& ctx, std::string_view id, std::string_view path,
                                     std::string_view role, std::string_view body);
  // The catalogue through the cache file of the current catalogue identity.
  Result<std::vector<doctypes::TypeInfo>> TypesForHTTP();
  // The catalogue identity in double quotes; empty when it has none.
  std::string TypesETag();
  // The first bytes of a new file at path.
  std::string starterFor(std::string_view path);

  // One page of the documents of a type; on an error the listing so far comes with it
  // (see ListDocsResult).
  struct ListDocsResult {
    TypeListing listing;
    Status status;
  };
  ListDocsResult ListDocs(const base::Context& ctx, std::string_view id, std::string_view query,
                          std::string_view sort, std::string_view order, int64_t offset, int64_t limit,
                          const std::map<std::string, std::string>& filters,
                          const std::vector<std::string>& exclude_volumes);

 private:
  struct docRead;
  Result<docRead> readDoc(const base::Context& ctx, std::string_view id, std::string_view path,
                          VolumeLooks* looks = nullptr);
  void resolveDoc(const base::Context& ctx, doctypes::DocView& view, std::string_view doc_rel);
  Result<std::string> applyTypeTemplate(const base::Context& ctx, const doctypes::Type& t, std::string_view role,
                                        const std::string& root, const std::string& rel,
                                        const std::string& canonical, const doctypes::Doc& doc,
                                        RenderReach* reach = nullptr);
  Status listDocsByBroken(TypeListing& out, const doctypes::Type& t, doctypes::ListOpts opts,
                          const std::vector<std::string>& exclude, bool broken_only, std::string_view order,
                          bool restricted);

  Core& core_;
  // Not used while constructing: the index room is built after this one.
  FileIndex& index_;
  ProjectSync& sync_;
  const std::function<Status()> reload_;
};

// The starter content of a new file at path for the current registry (free form of
// ProjectTypes::starterFor, for the rooms that create files).
std::string typeStarter(const Core& core, std::string_view path);
// The type of the registry claiming path's extension, or null.
TypeRef typeOfPath(const Core& core, std::string_view path);
// The registered type id, or null.
TypeRef typeByID(const Core& core, std::string_view id);

}  // namespace zar::app
