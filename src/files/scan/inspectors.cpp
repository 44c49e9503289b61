#include "files/scan/inspectors.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/pathutil.h"
#include "base/timefmt.h"
#include "files/index/content.h"
#include "files/scan/exif.h"
#include "files/scan/imageinfo.h"
#include "files/index/mime.h"
#include "files/index/record.h"
#include "files/index/textindex.h"

namespace zar::files {

InspectorChain BuildInspectorChain(const InspectorChain& extra) {
  InspectorChain all = {std::make_shared<BasicMetadataInspector>(), std::make_shared<ExtensionInspector>(),
                        std::make_shared<TextInspector>(),          std::make_shared<MimeInspector>(),
                        std::make_shared<LineCountInspector>(),     std::make_shared<HashInspector>()};
  for (const auto& in : extra) {
    if (!in) continue;
    auto same = std::find_if(all.begin(), all.end(), [&](const auto& b) { return b->Name() == in->Name(); });
    if (same != all.end()) {
      *same = in;
    } else {
      all.push_back(in);
    }
  }
  auto rank = [](const std::shared_ptr<const Inspector>& in) {
    auto it = std::find(kInspectorOrder.begin(), kInspectorOrder.end(), in->Name());
    return static_cast<size_t>(it - kInspectorOrder.begin());
  };
  // Stable, so inspectors outside the order keep the order they were given in.
  std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return all;
}

Status BasicMetadataInspector::Inspect(FileContext& ctx, Record& rec) const {
  rec.Path = ctx.RelPath;
  rec.Name = ctx.FileName();
  if (!ctx.Info) return {};
  const base::FileInfo& info = *ctx.Info;
  rec.Size = info.size;
  rec.Modified = base::Time::FromUnixNano(info.mtime_ns);
  rec.Permissions = Sprintf("%04o", info.mode & 0777);
  rec.Symlink = S_ISLNK(info.mode);
  if (std::optional<base::Time> created = birthTime(ctx.AbsPath, info)) rec.Created = *created;
  return {};
}

Status ExtensionInspector::Inspect(FileContext& ctx, Record& rec) const {
  rec.Extension = base::LowerExt(ctx.FileName());
  return {};
}

bool TextInspector::Supports(FileContext& ctx) const {
  return ctx.IsRegular() || (ctx.Info && S_ISLNK(ctx.Info->mode));
}

Status TextInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) {
    rec.Kind = std::string(KindUnknown);
    return {};
  }
  ctx.ReadHead();
  if (ctx.HeadErr) return Fail(*ctx.HeadErr);
  rec.Kind = std::string(ctx.Head->find('\0') == std::string::npos ? KindText : KindBinary);
  return {};
}

bool MimeInspector::Supports(FileContext& ctx) const { return ctx.IsRegular() && !ctx.ProbeManagedLink(); }

Status MimeInspector::Inspect(FileContext& ctx, Record& rec) const {
  ctx.ReadHead();
  if (ctx.Head) rec.Mime = SniffMime(ctx.RelPath, *ctx.Head);
  return {};
}

bool LineCountInspector::Supports(FileContext& ctx) const { return ctx.IsRegular() && !ctx.ProbeManagedLink(); }

Status LineCountInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Kind != KindText) {
    rec.Lines = 0;
    return {};
  }
  // A head that holds the whole listed file is counted where it lies, as the hash is.
  ctx.ReadHead();
  if (ctx.Head && static_cast<int64_t>(ctx.Head->size()) == rec.Size) {
    rec.Lines = countLinesIn(*ctx.Head);
    return {};
  }
  rec.Lines = ZAR_TRY(countLines(ctx.AbsPath));
  return {};
}

bool HashInspector::Supports(FileContext& ctx) const { return ctx.IsRegular() && !ctx.ProbeManagedLink(); }

Status HashInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  bool want_text = rec.Kind == KindText && !isPackageTextSource(ctx.RelPath);
  if (rec.Size == 0) {
    rec.Hash = HashBytes("");
    if (want_text) ctx.Text = std::string();
    return {};
  }
  ctx.ReadHead();
  if (ctx.HeadErr) return Fail(*ctx.HeadErr);
  // The head is the whole file only when its length matches the listed size; a file
  // that changed since it was listed is read again from disk.
  if (static_cast<int64_t>(ctx.Head->size()) == rec.Size) {
    rec.Hash = HashBytes(*ctx.Head);
    if (want_text) ctx.Text = *ctx.Head;
    return {};
  }
  if (ctx.KnownHash) {
    rec.Hash = *ctx.KnownHash;
    if (want_text) ctx.Text = ZAR_TRY(readHead(ctx.AbsPath, kIndexTextLimit));
    return {};
  }
  HashedText h = ZAR_TRY(hashAndIndexText(ctx.AbsPath, want_text, kIndexTextLimit));
  rec.Hash = std::move(h.Hash);
  if (want_text) ctx.Text = std::move(h.Text);
  return {};
}

void InspectStillHead(const std::string& abs, Record& rec) {
  Result<std::string> head = readHead(abs, kImageHeadBytes);
  if (!head) return;
  if (std::optional<ImageSize> size = DecodeImageSize(*head)) {
    rec.Width = size->Width;
    rec.Height = size->Height;
  }
  EXIF exif = parseEXIF(*head);
  rec.Camera = std::move(exif.Camera);
  rec.GPS = std::move(exif.GPS);
  if (std::optional<base::Time> taken = ParseEXIFTime(exif.DateTime)) rec.Taken = *taken;
}

}  // namespace zar::files
