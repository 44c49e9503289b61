// PDF documents and still images through MuPDF. MuPDF reports failures by longjmp
// (fz_try/fz_catch), so the code between fz_try and fz_catch constructs no C++ object:
// a jump past a destructor would leak or corrupt it. Sinks are called only outside
// those blocks.
//
// MuPDF parses untrusted files in this process, so every context is fenced in: its
// allocations draw on a fixed budget (a failed allocation is an ordinary MuPDF error,
// never a crash), its resource store is bounded, only the PDF handler is used (no
// EPUB, XPS or HTML engines, and so no CSS or external resources), JavaScript is
// turned off on every document, and nothing a document links to is ever opened: no
// system fonts are installed and no link or action is followed.
#include <malloc.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "media/native/module.h"

namespace {

// Memory one instance may hold at once, the resource store included.
constexpr size_t kInstanceBudget = size_t(512) << 20;
// Resources (fonts, decoded images) kept for reuse within one document.
constexpr size_t kStoreLimit = size_t(64) << 20;
// A still image larger than this is refused before its pixels are decoded.
constexpr uint64_t kMaxStillPixels = uint64_t(1) << 26;

struct budget {
  std::atomic<size_t> used{0};
  size_t limit = kInstanceBudget;
};

void* budgetMalloc(void* user, size_t size) {
  auto* b = static_cast<budget*>(user);
  if (size > b->limit || b->used.load() > b->limit - size) return nullptr;
  void* p = malloc(size);
  if (p) b->used += malloc_usable_size(p);
  return p;
}

void budgetFree(void* user, void* p) {
  if (!p) return;
  static_cast<budget*>(user)->used -= malloc_usable_size(p);
  free(p);
}

void* budgetRealloc(void* user, void* old, size_t size) {
  auto* b = static_cast<budget*>(user);
  if (!old) return budgetMalloc(user, size);
  if (size == 0) {
    budgetFree(user, old);
    return nullptr;
  }
  size_t old_size = malloc_usable_size(old);
  if (size > b->limit || b->used.load() - old_size > b->limit - size) return nullptr;
  void* p = realloc(old, size);
  if (!p) return nullptr;
  b->used += malloc_usable_size(p);
  b->used -= old_size;
  return p;
}

void quiet(void*, const char*) {}

}  // namespace

struct zar_pdf {
  budget mem;
  fz_alloc_context alloc{};
  fz_context* ctx = nullptr;
};

struct zar_pdf_doc {
  fz_stream* stm = nullptr;
  pdf_document* doc = nullptr;
};

namespace zar::media::native {
namespace {

// A fenced context of its own (see the file comment); null when it cannot be made.
zar_pdf* newInstance() {
  auto* pdf = new (std::nothrow) zar_pdf;
  if (!pdf) return nullptr;
  pdf->alloc = fz_alloc_context{&pdf->mem, budgetMalloc, budgetRealloc, budgetFree};
  pdf->ctx = fz_new_context(&pdf->alloc, nullptr, kStoreLimit);
  if (!pdf->ctx) {
    delete pdf;
    return nullptr;
  }
  fz_set_warning_callback(pdf->ctx, quiet, nullptr);
  fz_set_error_callback(pdf->ctx, quiet, nullptr);
  return pdf;
}

// Loads page index of doc, or null.
pdf_page* loadPage(fz_context* ctx, pdf_document* doc, int index) {
  pdf_page* volatile page = nullptr;
  fz_try(ctx) { page = pdf_load_page(ctx, doc, index); }
  fz_catch(ctx) { page = nullptr; }
  return page;
}

fz_matrix scaleFor(int dpi) { return fz_scale(float(dpi) / 72.0f, float(dpi) / 72.0f); }

void setErr(char* err, size_t err_len, const char* msg) {
  if (err && err_len > 0) snprintf(err, err_len, "%s", msg);
}

// Copies pix (RGB, with or without alpha) into RGBA pixels at out, undoing MuPDF's
// premultiplied alpha.
void copyRGBA(const fz_pixmap* pix, uint8_t* out) {
  const int w = pix->w, h = pix->h, n = pix->n;
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = pix->samples + size_t(y) * pix->stride;
    uint8_t* d = out + size_t(y) * w * 4;
    for (int x = 0; x < w; ++x, s += n, d += 4) {
      unsigned a = pix->alpha ? s[3] : 255;
      for (int c = 0; c < 3; ++c) {
        if (a == 255) {
          d[c] = s[c];
        } else if (a == 0) {
          d[c] = 0;
        } else {
          unsigned v = (s[c] * 255u + a / 2) / a;
          d[c] = uint8_t(v > 255 ? 255 : v);
        }
      }
      d[3] = uint8_t(a);
    }
  }
}

}  // namespace

zar_pdf* pdfNew() { return newInstance(); }

void pdfDrop(zar_pdf* pdf) {
  if (!pdf) return;
  fz_drop_context(pdf->ctx);
  delete pdf;
}

zar_pdf_doc* pdfOpen(zar_pdf* pdf, const char* data, size_t size) {
  if (!pdf || !data || size == 0) return nullptr;
  fz_context* ctx = pdf->ctx;
  fz_stream* volatile stm = nullptr;
  pdf_document* volatile doc = nullptr;
  fz_try(ctx) {
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), size);
    doc = pdf_open_document_with_stream(ctx, stm);
    pdf_disable_js(ctx, doc);
  }
  fz_catch(ctx) {
    pdf_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
    return nullptr;
  }
  auto* d = new (std::nothrow) zar_pdf_doc;
  if (!d) {
    pdf_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
    return nullptr;
  }
  d->stm = stm;
  d->doc = doc;
  return d;
}

void pdfClose(zar_pdf* pdf, zar_pdf_doc* doc) {
  if (!pdf || !doc) return;
  pdf_drop_document(pdf->ctx, doc->doc);
  fz_drop_stream(pdf->ctx, doc->stm);
  delete doc;
}

int pdfPageCount(zar_pdf* pdf, zar_pdf_doc* doc) {
  fz_context* ctx = pdf->ctx;
  volatile int n = -1;
  fz_try(ctx) { n = pdf_count_pages(ctx, doc->doc); }
  fz_catch(ctx) { n = -1; }
  return n;
}

int pdfPageSize(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, int64_t* width, int64_t* height) {
  fz_context* ctx = pdf->ctx;
  pdf_page* page = loadPage(ctx, doc->doc, index);
  if (!page) return 0;
  volatile int ok = 0;
  fz_irect box{};
  fz_try(ctx) {
    box = fz_round_rect(fz_transform_rect(pdf_bound_page(ctx, page), scaleFor(dpi)));
    ok = 1;
  }
  fz_always(ctx) { fz_drop_page(ctx, &page->super); }
  fz_catch(ctx) { ok = 0; }
  if (!ok) return 0;
  *width = int64_t(box.x1) - box.x0;
  *height = int64_t(box.y1) - box.y0;
  return 1;
}

int pdfPageRotation(zar_pdf* pdf, zar_pdf_doc* doc, int index, int* rotation) {
  fz_context* ctx = pdf->ctx;
  volatile int deg = -1;
  fz_try(ctx) {
    pdf_obj* obj = pdf_lookup_page_obj(ctx, doc->doc, index);
    deg = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(Rotate)));
  }
  fz_catch(ctx) { return 0; }
  int r = deg % 360;
  if (r < 0) r += 360;
  // A rotation that is no multiple of 90 is invalid, and MuPDF draws it unrotated.
  *rotation = r % 90 == 0 ? r / 90 : 0;
  return 1;
}

int pdfRender(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, zar_media_pixels_sink sink, void* opaque) {
  fz_context* ctx = pdf->ctx;
  pdf_page* page = loadPage(ctx, doc->doc, index);
  if (!page) return 0;
  const fz_matrix ctm = scaleFor(dpi);
  volatile int ok = 0;
  fz_irect box{};
  fz_try(ctx) {
    box = fz_round_rect(fz_transform_rect(pdf_bound_page(ctx, page), ctm));
    ok = 1;
  }
  fz_catch(ctx) { ok = 0; }
  const int64_t w = int64_t(box.x1) - box.x0, h = int64_t(box.y1) - box.y0;
  // The pixels are the caller's, so the picture is drawn straight into them and a
  // picture the caller refuses is never allocated.
  const bool sized = ok && w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX;
  uint8_t* pixels = sized ? sink(opaque, uint32_t(w), uint32_t(h)) : nullptr;
  if (!pixels) {
    fz_drop_page(ctx, &page->super);
    return 0;
  }
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  ok = 0;
  fz_try(ctx) {
    pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), box, nullptr, 1, pixels);
    // Opaque white, as a page on paper: every alpha stays 255, so the premultiplied
    // pixels MuPDF draws are the plain ones.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    pdf_run_page(ctx, page, dev, ctm, nullptr);
    fz_close_device(ctx, dev);
    ok = 1;
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, &page->super);
  }
  fz_catch(ctx) { ok = 0; }
  return ok;
}

int pdfPageText(zar_pdf* pdf, zar_pdf_doc* doc, int index, zar_media_text_sink sink, void* opaque) {
  fz_context* ctx = pdf->ctx;
  pdf_page* page = loadPage(ctx, doc->doc, index);
  if (!page) return 0;
  fz_buffer* volatile buf = nullptr;
  fz_try(ctx) { buf = fz_new_buffer_from_page(ctx, &page->super, nullptr); }
  fz_always(ctx) { fz_drop_page(ctx, &page->super); }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, buf);
    return 0;
  }
  unsigned char* bytes = nullptr;
  size_t len = fz_buffer_storage(ctx, buf, &bytes);
  // MuPDF ends every line and block with line breaks; the page's own text is what
  // lies before them.
  while (len > 0 && (bytes[len - 1] == '\n' || bytes[len - 1] == '\r')) --len;
  sink(opaque, reinterpret_cast<const char*>(bytes), len);
  fz_drop_buffer(ctx, buf);
  return 1;
}

int decodeImage(const uint8_t* data, size_t size, int kind, zar_media_pixels_sink sink, void* opaque, char* err,
                size_t err_len) {
  if (!data || size == 0) {
    setErr(err, err_len, "empty image");
    return 0;
  }
  const bool webp = size >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WEBP", 4) == 0;
  if (kind == ZAR_IMAGE_WEBP || (kind == ZAR_IMAGE_BY_CONTENT && webp)) {
    return decodeWebP(data, size, kMaxStillPixels, sink, opaque, err, err_len);
  }
  zar_pdf* inst = newInstance();
  if (!inst) {
    setErr(err, err_len, "out of memory");
    return 0;
  }
  fz_context* ctx = inst->ctx;
  unsigned char head[8] = {0};
  memcpy(head, data, size < 8 ? size : 8);
  const int format = fz_recognize_image_format(ctx, head);
  const char* refused = nullptr;
  if (kind == ZAR_IMAGE_BMP && format != FZ_IMAGE_BMP) refused = "not a BMP image";
  if (kind == ZAR_IMAGE_TIFF && format != FZ_IMAGE_TIFF) refused = "not a TIFF image";
  // Only the still formats a page source may be; MuPDF's other loaders (JPEG 2000,
  // JBIG2, PSD ...) stay out of reach of an untrusted file.
  if (!refused && format != FZ_IMAGE_JPEG && format != FZ_IMAGE_PNG && format != FZ_IMAGE_GIF &&
      format != FZ_IMAGE_BMP && format != FZ_IMAGE_TIFF) {
    refused = "unknown image format";
  }
  if (refused) {
    setErr(err, err_len, refused);
    pdfDrop(inst);
    return 0;
  }
  fz_buffer* volatile buf = nullptr;
  fz_image* volatile img = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_pixmap* volatile rgb = nullptr;
  volatile int ok = 0;
  fz_try(ctx) {
    buf = fz_new_buffer_from_shared_data(ctx, data, size);
    img = fz_new_image_from_buffer(ctx, buf);
    if (img->w <= 0 || img->h <= 0 || uint64_t(img->w) * uint64_t(img->h) > kMaxStillPixels) {
      fz_throw(ctx, FZ_ERROR_GENERIC, "image too large");
    }
    pix = fz_get_pixmap_from_image(ctx, img, nullptr, nullptr, nullptr, nullptr);
    if (pix->colorspace == fz_device_rgb(ctx) && pix->n == 3 + pix->alpha) {
      rgb = fz_keep_pixmap(ctx, pix);
    } else {
      rgb = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
    }
    ok = 1;
  }
  fz_catch(ctx) {
    setErr(err, err_len, fz_caught_message(ctx));
    ok = 0;
  }
  if (ok) {
    uint8_t* out = sink(opaque, uint32_t(rgb->w), uint32_t(rgb->h));
    if (out) {
      copyRGBA(rgb, out);
    } else {
      setErr(err, err_len, "image too large");
      ok = 0;
    }
  }
  fz_drop_pixmap(ctx, rgb);
  fz_drop_pixmap(ctx, pix);
  fz_drop_image(ctx, img);
  fz_drop_buffer(ctx, buf);
  pdfDrop(inst);
  return ok;
}

}  // namespace zar::media::native
