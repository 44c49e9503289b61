#include "vision/clip.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "media/scale.h"

namespace zar::vision {
namespace {

// Far above any published vocabulary or merge list, so a runaway file is refused
// before it is held in memory.
constexpr size_t kMaxTokenizerFile = size_t{64} << 20;
const std::string kEndOfWord = "</w>";

const base::Regex& pieceRegex() {
  static const base::Regex re = base::Regex::MustCompile(
      R"((?i)<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+)");
  return re;
}

std::string pairKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('\0');
  k.append(b);
  return k;
}

// Trimmed, lower-cased, every run of white space one space.
std::string cleanText(std::string_view text) {
  std::string lower = base::ToLowerString(base::TrimUnicodeSpace(text));
  std::string out;
  out.reserve(lower.size());
  bool space = false;
  for (size_t i = 0; i < lower.size();) {
    base::Rune r = base::DecodeRune(std::string_view(lower).substr(i));
    if (base::IsSpace(r.cp)) {
      space = true;
    } else {
      if (space) out.push_back(' ');
      space = false;
      out.append(lower, i, r.width);
    }
    i += r.width;
  }
  return out;
}

void normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  if (sum == 0) return;
  const float inv = float(1 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

Tensor int64Tensor(std::string name, int64_t value) {
  Tensor t;
  t.Name = std::move(name);
  t.Shape = {1, kCLIPContext};
  t.I64.assign(kCLIPContext, value);
  t.IsInt64 = true;
  return t;
}

Tensor zeroPixels() {
  Tensor t;
  t.Name = "pixel_values";
  t.Shape = {1, 3, kCLIPImageSide, kCLIPImageSide};
  t.F32.assign(size_t{3} * kCLIPImageSide * kCLIPImageSide, 0.0f);
  return t;
}

}  // namespace

Result<clipTok> loadCLIPTok(std::string_view vocab, std::string_view merges) {
  clipTok t;
  Result<json::Value> v = json::Parse(vocab);
  if (!v) return Fail(Errorf("vision: clip vocab: %w", v.error()));
  if (!v->IsObject()) return Fail("vision: clip vocab: not an object of token ids");
  for (const auto& [token, id] : v->Members()) {
    std::optional<int64_t> n = id.AsInt64();
    if (!n) return Fail(Errorf("vision: clip vocab: id of %q is not an integer", token));
    t.vocab[token] = *n;
  }
  // Printable bytes stand for themselves; the rest take the code points from 256 on.
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    base::AppendRune(t.byteEn[size_t(b)], self ? char32_t(b) : next++);
  }
  auto sot = t.vocab.find("<|startoftext|>");
  if (sot == t.vocab.end()) return Fail("vision: clip vocab missing start token");
  auto eot = t.vocab.find("<|endoftext|>");
  if (eot == t.vocab.end()) return Fail("vision: clip vocab missing end token");
  t.sot = sot->second;
  t.eot = eot->second;
  int rank = 0;
  size_t from = 0;
  while (from <= merges.size()) {
    size_t nl = merges.find('\n', from);
    std::string_view line = merges.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    from = nl == std::string_view::npos ? merges.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos) continue;
    t.ranks[pairKey(line.substr(0, sp), line.substr(sp + 1))] = rank++;
  }
  if (t.ranks.empty()) return Fail("vision: clip merges empty");
  return t;
}

std::vector<std::string> clipTok::bpe(std::string_view word) const {
  std::vector<std::string> syms;
  for (size_t i = 0; i < word.size();) {
    base::Rune r = base::DecodeRune(word.substr(i));
    syms.emplace_back(word.substr(i, r.width));
    i += r.width;
  }
  if (syms.empty()) return syms;
  syms.back() += kEndOfWord;
  while (syms.size() > 1) {
    int best = std::numeric_limits<int>::max();
    size_t at = syms.size();
    for (size_t i = 0; i + 1 < syms.size(); ++i) {
      auto r = ranks.find(pairKey(syms[i], syms[i + 1]));
      if (r != ranks.end() && r->second < best) best = r->second, at = i;
    }
    if (at == syms.size()) break;
    syms[at] += syms[at + 1];
    syms.erase(syms.begin() + ptrdiff_t(at) + 1);
  }
  return syms;
}

std::vector<int64_t> clipTok::encode(std::string_view text, int length) const {
  if (length < 3) length = kCLIPContext;
  const size_t full = size_t(length);
  std::vector<int64_t> ids;
  ids.reserve(full);
  ids.push_back(sot);
  const std::string clean = cleanText(text);
  for (std::string_view piece : pieceRegex().FindAll(clean)) {
    std::string word;
    for (unsigned char c : piece) word += byteEn[c];
    for (const std::string& sym : bpe(word)) {
      auto id = vocab.find(sym);
      ids.push_back(id == vocab.end() ? eot : id->second);
      if (ids.size() == full - 1) {
        ids.push_back(eot);
        return ids;
      }
    }
  }
  ids.resize(full, eot);
  return ids;
}

Result<std::shared_ptr<CLIP>> OpenCLIP(const std::string& root, const std::string& name, int dim) {
  const std::string dir = root + "/.zevarizov/models/" + name;
  Result<std::string> vocab = base::ReadFileLimited(dir + "/vocab.json", kMaxTokenizerFile);
  if (!vocab) return Fail(Errorf("vision: clip vocab: %w", vocab.error()));
  Result<std::string> merges = base::ReadFileLimited(dir + "/merges.txt", kMaxTokenizerFile);
  if (!merges) return Fail(Errorf("vision: clip merges: %w", merges.error()));
  clipTok tok = ZAR_TRY(loadCLIPTok(*vocab, *merges));
  if (Result<base::FileInfo> graph = base::Stat(dir + "/model.onnx"); !graph) {
    return Fail(Errorf("vision: clip graph: %w", graph.error()));
  }
  auto c = std::make_shared<CLIP>();
  c->name = name;
  c->dim = dim > 0 ? dim : kCLIPDefaultDim;
  c->dir = dir;
  c->eng = For(root);
  c->tok = std::move(tok);
  return c;
}

Result<std::vector<float>> CLIP::EncodeText(std::string_view text) const {
  Tensor ids = int64Tensor("input_ids", 0);
  ids.I64 = tok.encode(text, kCLIPContext);
  const Tensor inputs[] = {std::move(ids), zeroPixels(), int64Tensor("attention_mask", 1)};
  std::vector<float> v = ZAR_TRY(eng->InferNamed(ctx, dir, graph, "text_embeds", inputs));
  normalize(v);
  return v;
}

Result<std::vector<float>> CLIP::EncodeImage(const embed::Image& image) const {
  Tensor pixels = CLIPTensor(image, kCLIPImageSide);
  pixels.Name = "pixel_values";
  const Tensor inputs[] = {int64Tensor("input_ids", 0), std::move(pixels), int64Tensor("attention_mask", 1)};
  std::vector<float> v = ZAR_TRY(eng->InferNamed(ctx, dir, graph, "image_embeds", inputs));
  normalize(v);
  return v;
}

Tensor CLIPTensor(const media::Image& image, int size) {
  return imageTensor(coverCrop(image, size), size, kCLIPMean, kCLIPStd);
}

media::Image stretch(const media::Image& image, int size) {
  return media::ScaleCatmullRom(image, size, size);
}

media::Image coverCrop(const media::Image& image, int size) {
  const int64_t w = image.Width, h = image.Height;
  if (w <= 0 || h <= 0) return stretch(image, size);
  int64_t sw, sh;
  if (w < h) {
    sw = size, sh = std::max<int64_t>(1, h * size / w);
  } else {
    sw = std::max<int64_t>(1, w * size / h), sh = size;
  }
  sw = std::max<int64_t>(sw, 1);
  sh = std::max<int64_t>(sh, 1);
  const media::Image scaled = media::ScaleCatmullRom(image, sw, sh);
  media::Image out = media::BlankImage(size, size);
  const int64_t x0 = (sw - size) / 2, y0 = (sh - size) / 2;
  // The window may stick out of a scaled side of 1 pixel when size is 1; what lies
  // outside stays transparent.
  for (int64_t y = 0; y < size; ++y) {
    const int64_t sy = y0 + y;
    if (sy < 0 || sy >= sh) continue;
    for (int64_t x = 0; x < size; ++x) {
      const int64_t sx = x0 + x;
      if (sx < 0 || sx >= sw) continue;
      std::copy_n(scaled.Pix.data() + sy * scaled.Stride + sx * 4, 4, out.Pix.data() + y * out.Stride + x * 4);
    }
  }
  return out;
}

Tensor imageTensor(const media::Image& image, int size, const std::array<float, 3>& mean,
                   const std::array<float, 3>& stdev) {
  if (size < 1) size = kCLIPImageSide;
  // A picture of the size already is read as it is, not copied.
  media::Image stretched;
  const bool fits = image.Width == size && image.Height == size;
  if (!fits) stretched = stretch(image, size);
  const media::Image& img = fits ? image : stretched;
  const size_t plane = size_t(size) * size_t(size);
  Tensor t;
  t.Name = "model.onnx";
  t.Shape = {1, 3, size, size};
  t.F32.resize(3 * plane);
  for (int64_t y = 0; y < size; ++y) {
    const uint8_t* row = img.Pix.data() + y * img.Stride;
    for (int64_t x = 0; x < size; ++x) {
      const uint8_t* p = row + x * 4;
      const uint32_t a = p[3];
      for (int c = 0; c < 3; ++c) {
        // The 16-bit premultiplied value of the channel.
        const uint32_t v16 = (uint32_t(p[c]) * 0x101 * a) / 0xff;
        const float v = float(v16) / 65535.0f;
        t.F32[size_t(x) + size_t(size) * size_t(y) + plane * size_t(c)] = (v - mean[size_t(c)]) / stdev[size_t(c)];
      }
    }
  }
  return t;
}

}  // namespace zar::vision
