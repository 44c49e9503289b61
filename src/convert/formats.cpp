#include "convert/formats.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "media/engines.h"

namespace zar::convert {
namespace {

struct formatRow {
  std::string_view name, ext, mime;
};

// Declaration order of the extension and MIME tables.
constexpr std::array<formatRow, 25> kFormats{{
    {"jpeg", ".jpg", "image/jpeg"},        {"png", ".png", "image/png"},
    {"gif", ".gif", "image/gif"},          {"bmp", ".bmp", "image/bmp"},
    {"tiff", ".tiff", "image/tiff"},       {"webp", ".webp", "image/webp"},
    {"heic", ".heic", "image/heic"},       {"heif", ".heif", "image/heif"},
    {"avif", ".avif", "image/avif"},       {"pdf", ".pdf", "application/pdf"},
    {"svg", ".svg", "image/svg+xml"},      {"mp4", ".mp4", "video/mp4"},
    {"mov", ".mov", "video/quicktime"},    {"mkv", ".mkv", "video/x-matroska"},
    {"webm", ".webm", "video/webm"},       {"wav", ".wav", "audio/wav"},
    {"mp3", ".mp3", "audio/mpeg"},         {"opus", ".opus", "audio/opus"},
    {"vorbis", ".ogg", "audio/ogg"},       {"aac", ".aac", "audio/aac"},
    {"m4a", ".m4a", "audio/mp4"},          {"flac", ".flac", "audio/flac"},
    {"oga", ".oga", "audio/ogg"},          {"ps", ".ps", "application/postscript"},
    {"eps", ".eps", "application/postscript"},
}};

// Every extension that selects a format: the written ones plus ".jpeg", ".tif", ".m4v".
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kExtensions{{
    {".jpg", "jpeg"},  {".jpeg", "jpeg"}, {".png", "png"},   {".gif", "gif"},     {".bmp", "bmp"},
    {".tif", "tiff"},  {".tiff", "tiff"}, {".webp", "webp"}, {".heic", "heic"},   {".heif", "heif"},
    {".avif", "avif"}, {".pdf", "pdf"},   {".svg", "svg"},   {".mp4", "mp4"},     {".m4v", "mp4"},
    {".mov", "mov"},   {".mkv", "mkv"},   {".webm", "webm"}, {".wav", "wav"},     {".mp3", "mp3"},
    {".opus", "opus"}, {".ogg", "vorbis"}, {".aac", "aac"},  {".m4a", "m4a"},     {".flac", "flac"},
    {".oga", "oga"},   {".ps", "ps"},     {".eps", "eps"},
}};

const formatRow* rowOf(std::string_view name) {
  for (const formatRow& r : kFormats) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const std::vector<Format> kRaster{"jpeg", "png", "gif", "bmp", "tiff", "webp"};
const std::vector<Format> kHEIF{"heic", "heif", "avif"};
const std::vector<Format> kVector{"svg"};
const std::vector<Format> kPDFTargets{"jpeg", "png"};
const std::vector<Format> kVideo{"mp4", "mov", "mkv"};
const std::vector<Format> kFrameTargets{"jpeg", "png"};
const std::vector<Format> kAudioTargets{"wav", "mp3", "opus", "vorbis", "aac", "m4a", "oga"};
const std::vector<Format> kAudioSources{"wav", "mp3", "opus", "vorbis", "aac", "m4a", "flac", "oga"};

bool in(const Format& f, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), std::string_view(f.str())) != names.end();
}

Engine encoderFor(const Format& to) { return to == "webp" ? Engine("ffmpeg") : Engine(kBuiltIn); }
bool lossyEncode(const Format& to) { return in(to, {"gif", "jpeg", "webp"}); }
bool lossySource(const Format& from) { return in(from, {"gif", "tiff", "mkv", "mov", "mp4"}); }

std::string joinNote(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "; " + std::string(b);
}

std::string note(const Format& from, const Format& to) {
  if (from == to) return joinNote("re-encoded; a bound resizes", lossyEncode(to) ? "quality is lost again" : "");
  std::string_view first;
  if (in(from, {"mov", "mp4", "mkv"})) first = "one scored frame; the rest of the clip is gone";
  else if (from == "svg") first = "a raster of the vectors; text, filters and foreignObject are refused";
  else if (from == "gif") first = "first frame only; the animation is not carried";
  else if (from == "pdf") first = "one page, drawn at the asked DPI; the page itself is gone";
  else if (in(from, {"avif", "heic", "heif"})) first = "read as one frame through the media engine";
  else if (from == "tiff") first = "first page only";
  std::string_view second;
  if (to == "gif") second = "quantised to 256 colours";
  else if (to == "jpeg") second = "recompressed, and transparency is laid on white";
  else if (to == "webp") second = "recompressed";
  return joinNote(first, second);
}

std::string remuxNote(const Format& to) {
  std::string name = to.str();
  if (to == "mkv") name = "Matroska";
  else if (to == "mov") name = "QuickTime";
  else if (to == "mp4") name = "MP4";
  return "stream copy into " + name + "; a codec the container refuses is refused";
}

std::string audioMuxer(const Format& to) {
  if (to == "wav") return "wav";
  if (to == "mp3") return "mp3";
  if (in(to, {"opus", "vorbis", "oga"})) return "ogg";
  if (to == "aac") return "adts";
  if (to == "m4a") return "mp4";
  return "";
}

bool audioLossless(const Format& f) { return in(f, {"wav", "flac", "oga"}); }

std::string audioNote(const Format& from, const Format& to) {
  if (from == "flac") {
    if (to == "wav" || to == "oga") return "FLAC comes in only as .flac; this build has no native flac muxer";
    return "FLAC comes in only as .flac; this build has no native flac muxer; recompressed";
  }
  if (to == "wav") return "decoded to PCM";
  if (to == "oga") return "FLAC in Ogg; the name is .oga because this build has no native flac muxer";
  if (to == "aac") return "recompressed as AAC in ADTS";
  if (to == "m4a") return "recompressed as AAC in MP4";
  if (to == "mp3") return "recompressed as MP3";
  if (to == "opus") return "recompressed as Opus in Ogg; the name is .opus";
  if (to == "vorbis") return "recompressed as Vorbis in Ogg";
  return "recompressed";
}

bool hopLess(const Hop& a, const Hop& b) {
  if (a.From != b.From) return a.From.str() < b.From.str();
  return a.To.str() < b.To.str();
}

std::vector<Hop> buildTable() {
  std::vector<Hop> t;
  for (const Format& from : kRaster) {
    for (const Format& to : kRaster) {
      t.push_back({from, to, Engine(kBuiltIn), encoderFor(to), lossyEncode(to) || lossySource(from), note(from, to), {}});
    }
  }
  for (const Format& from : kHEIF) {
    for (const Format& to : kRaster) t.push_back({from, to, "ffmpeg", encoderFor(to), true, note(from, to), {}});
  }
  for (const Format& from : kVector) {
    for (const Format& to : kRaster) {
      t.push_back({from, to, Engine(kBuiltIn), encoderFor(to), lossyEncode(to), note(from, to), {}});
    }
  }
  for (const Format& to : kPDFTargets) t.push_back({"pdf", to, "pdfium", encoderFor(to), true, note("pdf", to), {}});
  for (const Format& from : kRaster) {
    t.push_back({from, "pdf", Engine(kBuiltIn), Engine(kBuiltIn), true,
                 "one page wrapping a JPEG at 96 DPI; transparency is laid on white", {}});
  }
  for (const Format& from : kVideo) {
    for (const Format& to : kFrameTargets) {
      t.push_back({from, to, "ffmpeg", encoderFor(to), true, "one scored frame; the rest of the clip is gone", {}});
    }
  }
  for (const Format& from : kVideo) {
    t.push_back({from, "webm", "ffmpeg", "ffmpeg", true, "re-encode, lossy; --max-edge applies; slow under wasm",
                 {"webm", false}});
  }
  const std::array<std::tuple<std::string_view, std::string_view, std::string_view>, 6> remux{{
      {"mp4", "mkv", "matroska"}, {"mp4", "mov", "mov"}, {"mov", "mkv", "matroska"},
      {"mov", "mp4", "mp4"},      {"mkv", "mp4", "mp4"}, {"mkv", "mov", "mov"},
  }};
  for (const auto& [from, to, container] : remux) {
    t.push_back({from, to, "ffmpeg", "ffmpeg", false, remuxNote(to), {std::string(container), true}});
  }
  for (const Format& from : kAudioSources) {
    for (const Format& to : kAudioTargets) {
      if (from == to) continue;
      t.push_back({from, to, "ffmpeg", "ffmpeg", !(audioLossless(from) && audioLossless(to)), audioNote(from, to),
                   {audioMuxer(to), false}});
    }
  }
  std::sort(t.begin(), t.end(), hopLess);
  return t;
}

std::vector<Hop> gsHops() {
  const char* why = "interpreted to PDF by the operator Ghostscript module";
  return {{"ps", "pdf", "ghostscript", "ghostscript", true, why, {}},
          {"eps", "pdf", "ghostscript", "ghostscript", true, why, {}}};
}

}  // namespace

std::string Format::Ext() const {
  const formatRow* r = rowOf(name_);
  return r ? std::string(r->ext) : std::string();
}

std::string Format::MIME() const {
  const formatRow* r = rowOf(name_);
  return r ? std::string(r->mime) : std::string();
}

bool Format::Known() const { return !MIME().empty(); }

void JsonEncode(json::Writer& w, const Format& f) { w.String(f.str()); }

Status JsonDecode(json::Parser& p, Format& f) {
  std::string s;
  ZAR_CHECK(p.ReadString(s));
  f = Format(std::move(s));
  return {};
}

bool JsonIsEmpty(const Format& f) { return f.empty(); }

bool Hop::Transcode() const { return To == "webm" && Output.Format == "webm" && !Output.Copy; }

bool Hop::Audio() const { return !Output.Format.empty() && !Output.Copy && !Transcode(); }

bool Hop::VideoFrame() const { return in(From, {"mp4", "mov", "mkv"}) && in(To, {"jpeg", "png"}); }

std::string Hop::AudioCodec() const {
  if (To == "wav") return "pcm_s16le";
  if (To == "mp3") return "libmp3lame";
  if (To == "opus") return "libopus";
  if (To == "vorbis") return "libvorbis";
  if (To == "aac" || To == "m4a") return "aac";
  if (To == "oga") return "flac";
  return "";
}

std::string_view extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::pair<Format, bool> FormatFor(std::string_view path) {
  std::string ext = base::ToLowerAscii(extOf(path));
  if (ext.empty()) return {Format(), false};
  for (const auto& [e, f] : kExtensions) {
    if (e == ext) return {Format(f), true};
  }
  return {Format(), false};
}

const std::vector<Hop>& staticHops() {
  static const std::vector<Hop> table = buildTable();
  return table;
}

std::shared_ptr<const std::vector<Hop>> liveHops() {
  const std::vector<Hop>& table = staticHops();
  // The static table is shared, never freed: the pointer only borrows it.
  if (!media::GSModulePresent()) return std::shared_ptr<const std::vector<Hop>>(&table, [](const std::vector<Hop>*) {});
  auto copy = std::make_shared<std::vector<Hop>>(table);
  for (Hop& h : gsHops()) copy->push_back(std::move(h));
  std::sort(copy->begin(), copy->end(), hopLess);
  return copy;
}

std::shared_ptr<const std::vector<Hop>> LiveHops() { return liveHops(); }

std::vector<Hop> Targets(const Format& f) {
  std::vector<Hop> out;
  // Held by name: a temporary would end before the loop does.
  const std::shared_ptr<const std::vector<Hop>> live = liveHops();
  for (const Hop& h : *live) {
    if (h.From == f) out.push_back(h);
  }
  return out;
}

std::vector<Hop> TargetsFor(std::string_view path) {
  auto [f, ok] = FormatFor(path);
  if (!ok) return {};
  return Targets(f);
}

zar::Result<Hop> Route(std::string_view source, const Format& target) {
  auto [from, ok] = FormatFor(source);
  if (!ok) return Fail(Errorf("%w: %s", ErrUnknownFormat, extOf(source)));
  if (!target.Known()) return Fail(Errorf("%w: %s", ErrUnknownFormat, target.str()));
  const std::shared_ptr<const std::vector<Hop>> live = liveHops();
  for (const Hop& h : *live) {
    if (h.From == from && h.To == target) return h;
  }
  if (from == target) return Fail(Errorf("%w: %s", ErrSameFormat, from.str()));
  return Fail(Errorf("%w: %s to %s", ErrNoRoute, from.str(), target.str()));
}

}  // namespace zar::convert
