// The PDF slot: its pool of engine instances and the PDF operations, each of which
// reads the whole file, borrows an instance, opens the document from the bytes, does
// its work and gives everything back.
#include <algorithm>
#include <new>

#include "base/fsutil.h"
#include "base/strings.h"
#include "media/engines.h"
#include "media/pdf_pool.h"

namespace zar::media {
namespace {

// The file at path whole, when it is a file of 1 to limit bytes.
Result<std::string> readWhole(const std::string& path, int64_t limit) {
  base::FileInfo st = ZAR_TRY(base::Stat(path));
  if (st.IsDir() || st.size <= 0 || st.size > limit) return Fail(ErrNothingToExtract);
  return base::ReadFileLimited(path, static_cast<size_t>(limit));
}

void appendText(void* opaque, const char* text, size_t len) { static_cast<std::string*>(opaque)->append(text, len); }

// The text of page index, or nothing when the page cannot be read.
std::optional<std::string> pageText(const pdfDocument& d, int index) {
  std::string text;
  if (!d.api->pdf_page_text(d.pdf, d.doc, index, appendText, &text)) return std::nullopt;
  return text;
}

int dpiOr96(int64_t dpi) { return dpi <= 0 ? kDefaultDPI : static_cast<int>(std::min<int64_t>(dpi, 1 << 20)); }

// An index the engine can take: 0 or more, below INT_MAX.
std::optional<int> pageIndex(int64_t index) {
  if (index < 0 || index > INT32_MAX) return std::nullopt;
  return static_cast<int>(index);
}

}  // namespace

pdfLease::~pdfLease() { pool_->giveBack(pdf_); }

Result<std::unique_ptr<pdfLease>> pdfPool::Borrow(std::chrono::nanoseconds wait) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return free_ > 0 || closed_; })) return Fail(ErrEngineBusy);
    if (closed_) return Fail(ErrPDFPoolClosed);
    --free_;
  }
  // Made outside the lock: making a context allocates, and the place is already ours.
  zar_pdf* pdf = api_->pdf_new();
  if (!pdf) {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
    return Fail(ErrNothingToExtract);
  }
  return std::make_unique<pdfLease>(shared_from_this(), pdf);
}

void pdfPool::giveBack(zar_pdf* pdf) {
  api_->pdf_drop(pdf);
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

Status pdfPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

void Engines::buildPDF() {
  const Result<const zar_media_native*>& api = nativeMedia();
  std::lock_guard lock(mu_);
  if (!api) {
    pdf_.err = api.error();
    return;
  }
  pdf_.pool = std::make_shared<pdfPool>(*api, kPDFInstances);
}

Result<std::shared_ptr<pdfPool>> Engines::pdfPoolOf() {
  std::call_once(pdf_.once, [this] { buildPDF(); });
  std::lock_guard lock(mu_);
  if (pdf_.err) return Fail(*pdf_.err);
  if (!pdf_.pool) return Fail(ErrPDFPoolClosed);
  return pdf_.pool;
}

void Engines::setPDFWait(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  pdf_wait_ = d;
}

Status Engines::withPDF(const std::string& path, const std::function<Status(pdfDocument&)>& fn) {
  std::string data = ZAR_TRY(readWhole(path, kMaxPDFBytes));
  std::shared_ptr<pdfPool> pool = ZAR_TRY(pdfPoolOf());
  std::chrono::nanoseconds wait;
  {
    std::lock_guard lock(mu_);
    wait = pdf_wait_;
  }
  std::unique_ptr<pdfLease> lease = ZAR_TRY(pool->Borrow(wait));
  const zar_media_native* api = pool->api();
  zar_pdf_doc* doc = api->pdf_open(lease->get(), data.data(), data.size());
  if (!doc) return Fail(ErrNothingToExtract);
  pdfDocument d{api, lease->get(), doc};
  Status st = fn(d);
  // Before the lease gives the instance back: the document lives in it.
  api->pdf_close(lease->get(), doc);
  return st;
}

Result<int64_t> Engines::PDFPageCount(const std::string& path) {
  int64_t count = 0;
  ZAR_CHECK(withPDF(path, [&](pdfDocument& d) -> Status {
    int n = d.api->pdf_page_count(d.pdf, d.doc);
    if (n < 0) return Fail(ErrNothingToExtract);
    count = n;
    return {};
  }));
  return count;
}

namespace {

// Page index of d drawn at dpi, straight into the image's pixels, which is the copy
// that outlives the engine's own picture.
Status drawPage(pdfDocument& d, int64_t index, int64_t dpi, Image& img) {
  std::optional<int> page = pageIndex(index);
  if (!page) return Fail(ErrNothingToExtract);
  auto sink = [](void* opaque, uint32_t w, uint32_t h) -> uint8_t* {
    if (int64_t(w) * h > kMaxRenderPixels) return nullptr;
    auto* im = static_cast<Image*>(opaque);
    try {
      im->Pix.assign(size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    im->Width = w;
    im->Height = h;
    im->Stride = int64_t(w) * 4;
    return im->Pix.data();
  };
  if (!d.api->pdf_render(d.pdf, d.doc, *page, dpiOr96(dpi), sink, &img)) return Fail(ErrNothingToExtract);
  return {};
}

// The geometry of page index of d at dpi, with the page count.
Status pageInfo(pdfDocument& d, int64_t index, int64_t dpi, PageInfo& info) {
  int n = d.api->pdf_page_count(d.pdf, d.doc);
  if (n < 0 || index < 0 || index >= n) return Fail(ErrNothingToExtract);
  const int page = static_cast<int>(index);
  if (!d.api->pdf_page_size(d.pdf, d.doc, page, dpiOr96(dpi), &info.Width, &info.Height)) {
    return Fail(ErrNothingToExtract);
  }
  int rotation = 0;
  if (!d.api->pdf_page_rotation(d.pdf, d.doc, page, &rotation)) rotation = 0;
  info.Rotation = rotation;
  info.Pages = n;
  info.Index = index;
  return {};
}

}  // namespace

Result<Image> Engines::PDFPageAt(const std::string& path, int64_t index, int64_t dpi) {
  Image img;
  ZAR_CHECK(withPDF(path, [&](pdfDocument& d) { return drawPage(d, index, dpi, img); }));
  return img;
}

Result<PageInfo> Engines::pdfPageInfo(const std::string& path, int64_t index, int64_t dpi) {
  PageInfo info;
  ZAR_CHECK(withPDF(path, [&](pdfDocument& d) { return pageInfo(d, index, dpi, info); }));
  return info;
}

Result<Image> Engines::pdfPageChecked(const std::string& path, int64_t index, int64_t dpi,
                                      const std::function<Status(const PageInfo&)>& check) {
  Image img;
  ZAR_CHECK(withPDF(path, [&](pdfDocument& d) -> Status {
    PageInfo info;
    ZAR_CHECK(pageInfo(d, index, kDefaultDPI, info));
    ZAR_CHECK(check(info));
    return drawPage(d, index, dpi, img);
  }));
  return img;
}

PDFTextResult Engines::PDFPageText(const std::string& path, int64_t index, int64_t limit) {
  PDFTextResult r;
  Status st = withPDF(path, [&](pdfDocument& d) -> Status {
    int n = d.api->pdf_page_count(d.pdf, d.doc);
    if (n < 0 || index < 0 || index >= n) return Fail(ErrNothingToExtract);
    std::optional<std::string> text = pageText(d, static_cast<int>(index));
    if (!text) return Fail(ErrNothingToExtract);
    std::string_view t = base::TrimSpace(*text);
    if (t.empty()) return Fail(ErrNothingToExtract);
    if (limit <= 0) limit = kPDFTextLimit;
    // By bytes, as the limit is: the cut may split a character.
    if (static_cast<int64_t>(t.size()) > limit) t = t.substr(0, static_cast<size_t>(limit));
    r.Text.assign(t);
    return {};
  });
  if (!st) return {};
  r.OK = true;
  return r;
}

PDFTextResult Engines::PDFText(const std::string& abs, int64_t limit) {
  PDFTextResult r;
  Status st = withPDF(abs, [&](pdfDocument& d) -> Status {
    int n = d.api->pdf_page_count(d.pdf, d.doc);
    if (n < 0) return Fail(ErrNothingToExtract);
    for (int i = 0; i < n && i < kPDFPages; ++i) {
      std::optional<std::string> text = pageText(d, i);
      if (!text || text->empty()) continue;
      r.Text += *text;
      r.Text += '\n';
      if (static_cast<int64_t>(r.Text.size()) >= limit) break;
    }
    return {};
  });
  if (!st) return {};
  r.OK = true;
  return r;
}

}  // namespace zar::media
