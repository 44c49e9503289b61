// Conversion of one project file into a new one, the formats a file converts to, and
// the source checks the raster editor shares.
#include <optional>

#include "app/convert/project_convert.h"

#include "base/strings.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "convert/formats.h"
#include "convert/markup.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "jobs/runner.h"
#include "media/engines.h"

namespace zar::app {

namespace {

// The source's extension as the unknown-format error names it: from its last dot,
// unless a separator follows that dot; "" without one.
std::string_view extensionOf(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

// The table's hop, or else a plugin converter's.
struct convertPlan {
  convert::Hop hop;
  std::optional<PluginConverterHop> plugin;
};

Result<convertPlan> planConvert(const Core& core, std::string_view src, std::string_view dest) {
  auto [from, from_known] = convert::FormatFor(src);
  auto [to, to_known] = convert::FormatFor(dest);
  if (from_known && to_known) {
    auto hop = convert::Route(src, to);
    if (hop) return convertPlan{std::move(*hop)};
    if (!hop.error().Is(convert::ErrNoRoute)) return Fail(hop.error());
  }
  // A pair the table serves stays the table's; a plugin serves only the others.
  auto plugin = core.plugins().converterHop(src, dest);
  if (!plugin) return Fail(plugin.error());
  if (*plugin) return convertPlan{{}, std::move(*plugin)};
  // The table's own detail names both formats; the answer leaves them out.
  if (from_known && to_known) return Fail(convert::ErrNoRoute);
  if (from_known) return Fail(Errorf("%w: %s", convert::ErrUnknownFormat, dest));
  return Fail(Errorf("%w: %s", convert::ErrUnknownFormat, extensionOf(src)));
}

}  // namespace

bool IsJobUnavailable(const Error& err) {
  return err.Is(jobs::ErrWorkerLost) || err.Is(jobs::ErrPoolClosed) || err.Is(media::ErrEngineBusy) ||
         err.Is(media::ErrPDFPoolClosed);
}

bool IsJobTimeout(const Error& err) { return err.Is(base::ErrDeadlineExceeded); }

std::string converterTargetMIME(std::string_view format, std::string_view ext) {
  convert::Format f{format};
  if (f.Known()) return f.MIME();
  auto [by_ext, known] = convert::FormatFor("x" + std::string(ext));
  if (known) return by_ext.MIME();
  return "application/octet-stream";
}

Result<std::string> ProjectConvert::sourcePath(std::string_view path) {
  std::string abs;
  {
    auto lk = core_.lock();
    resolvedPath rp = ZAR_TRY(core_.resolveLocked(path));
    if (rp.isVirtual) return Fail(files::ErrNotRegular);
    ZAR_CHECK(core_.refuseOfflineReadLocked(rp.volume));
    abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  }
  auto info = files::LstatFound(abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  if (!info->IsRegular()) return Fail(files::ErrNotRegular);
  return abs;
}

std::pair<int64_t, int64_t> ProjectConvert::indexedSize(std::string_view path) {
  auto rp = core_.resolveIO(path);
  if (!rp || rp->isVirtual) return {0, 0};
  auto lk = core_.lock();
  auto st = core_.ensureVolumeIndexLocked(rp->volume, false);
  if (!st || !*st) return {0, 0};
  auto rec = getIndexRecord(**st, *rp);
  if (!rec || !*rec) return {0, 0};
  return {(*rec)->Width, (*rec)->Height};
}

Result<ConvertResult> ProjectConvert::Convert(const base::Context& ctx, std::string_view src_in,
                                              std::string_view dest_in, int64_t maxEdge, int64_t page, int64_t dpi) {
  ZAR_CHECK(ctx.Err());
  const std::string src = files::MustSlash(src_in);
  const std::string dest = files::MustSlash(dest_in);
  if (src.empty() || dest.empty()) return Fail(files::ErrProjectRoot);
  if (src == dest) return Fail(Errorf("%w: %s", ErrDestinationExists, dest));
  const std::string host = ZAR_TRY(sourcePath(src));
  convertPlan plan = ZAR_TRY(planConvert(core_, src, dest));
  ZAR_CHECK(files::ValidName(files::LastSegment(dest)));

  resolvedPath target;
  std::string abs;
  {
    auto lk = core_.lock();
    target = ZAR_TRY(core_.ensureWritableParentLocked(dest));
    abs = ZAR_TRY(files::WritableZarPath(target.root, target.volume, target.rel));
  }

  if (plan.plugin) return convertWithPlugin(ctx, src, dest, *plan.plugin, target, abs);

  jobs::Request req;
  req.Kind = std::string(jobs::kConvert);
  req.Root = core_.Root;
  req.Path = host;
  req.Format = convert::FormatFor(dest).first.str();
  req.MaxEdge = maxEdge;
  req.Page = page;
  req.DPI = dpi;
  auto job = core_.runner()->Run(ctx, std::move(req));
  if (!job) {
    // A runner that could not do the work says so: the file itself may convert fine
    // once a worker is back or with more time.
    const Error& err = job.error();
    if (IsJobUnavailable(err) || IsJobTimeout(err) || err.Is(base::ErrCanceled)) return Fail(err);
    // So does a program without the module that draws SVG: the file is not at fault.
    if (err.Is(convert::ErrRasteriserUnavailable)) return Fail(err);
    return Fail(Errorf("%w: %s", convert::ErrNothingToConvert, src));
  }
  if (job->Data.empty()) return Fail(Errorf("%w: %s", convert::ErrNothingToConvert, src));

  ConvertResult out;
  out.Src = src;
  out.Path = dest;
  out.Format = plan.hop.To.str();
  out.Type = job->Type;
  out.Size = static_cast<int64_t>(job->Data.size());
  out.Width = job->Width;
  out.Height = job->Height;
  out.Duration = job->Duration;
  out.Bitrate = job->Bitrate;
  out.Lossy = plan.hop.Lossy;
  out.Note = plan.hop.Note;

  IndexEvent ev;
  {
    auto lk = core_.lock();
    ev = ZAR_TRY(saves_.writeConvertedLocked(ctx, target, abs, job->Data, dest));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);
  if (auto rp = core_.resolveIO(dest)) out.Path = rp->canonical;
  return out;
}

Result<ConvertResult> ProjectConvert::convertWithPlugin(const base::Context& ctx, const std::string& src,
                                                        const std::string& dest, const PluginConverterHop& hop,
                                                        const resolvedPath& target, const std::string& abs) {
  files::Record source;
  {
    auto rp = ZAR_TRY(core_.resolveIO(src));
    auto lk = core_.lock();
    auto st = ZAR_TRY(core_.ensureVolumeIndexLocked(rp.volume, false));
    if (!st) return Fail(Errorf("%w: %s", files::ErrNotFound, src));
    auto rec = ZAR_TRY(getIndexRecord(*st, rp));
    if (!rec) return Fail(Errorf("%w: %s", files::ErrNotFound, src));
    source = std::move(*rec);
  }
  PluginConverted made = ZAR_TRY(core_.plugins().runConverter(ctx, hop, source));
  if (made.Bytes.empty()) return Fail(Errorf("%w: %s", convert::ErrNothingToConvert, src));
  ConvertResult out;
  out.Src = src;
  out.Path = dest;
  out.Format = hop.DestinationFormat;
  out.Type = made.MediaType.empty() ? converterTargetMIME(hop.DestinationFormat, hop.DestinationExtension)
                                    : made.MediaType;
  out.Size = static_cast<int64_t>(made.Bytes.size());
  out.Lossy = made.Lossy;
  out.Note = made.Note;
  IndexEvent ev;
  {
    auto lk = core_.lock();
    ev = ZAR_TRY(saves_.writeConvertedLocked(ctx, target, abs, made.Bytes, dest));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);
  if (auto rp = core_.resolveIO(dest)) out.Path = rp->canonical;
  return out;
}

Result<std::vector<ConvertTarget>> ProjectConvert::ConvertTargets(const base::Context& ctx, std::string_view src_in) {
  ZAR_CHECK(ctx.Err());
  const std::string src = files::MustSlash(src_in);
  if (src.empty()) return Fail(files::ErrProjectRoot);
  const std::string host = ZAR_TRY(sourcePath(src));

  int64_t pages = 0;
  if (convert::FormatFor(src).first == convert::Format("pdf")) {
    auto n = media::For(core_.Root)->PDFPageCount(host);
    if (n) pages = *n;
  }
  auto [width, height] = indexedSize(src);

  std::vector<ConvertTarget> out;
  for (const convert::Hop& hop : convert::TargetsFor(src)) {
    ConvertTarget t;
    t.Format = hop.To.str();
    t.Ext = hop.To.Ext();
    t.Type = hop.To.MIME();
    t.Lossy = hop.Lossy;
    t.Note = hop.Note;
    t.Pages = pages;
    t.Width = width;
    t.Height = height;
    out.push_back(std::move(t));
  }
  // Plugin converters follow the table's entries, for formats the table does not reach.
  auto plugin = core_.plugins().converterTargets(src);
  if (!plugin) return Fail(plugin.error());
  for (const PluginConverterHop& hop : *plugin) {
    bool served = false;
    for (const ConvertTarget& t : out) served = served || base::EqualFoldAscii(t.Format, hop.DestinationFormat);
    if (served) continue;
    ConvertTarget t;
    t.Format = hop.DestinationFormat;
    t.Ext = hop.DestinationExtension;
    t.Type = converterTargetMIME(hop.DestinationFormat, hop.DestinationExtension);
    t.Lossy = !hop.Lossless;
    t.Pages = pages;
    t.Width = width;
    t.Height = height;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zar::app
