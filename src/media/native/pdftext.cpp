// PDF text through MuPDF. MuPDF reports failures by longjmp (fz_try/fz_catch), so the
// code between fz_try and fz_catch constructs no C++ object: a jump past a destructor
// would leak or corrupt it. Text is copied into std::string only outside those blocks.
#include <mupdf/fitz.h>

#include <string>

#include "media/native/module.h"

namespace zar::media::native {
namespace {

void quiet(void*, const char*) {}

// Appends the text of page number n of doc to out, with a final newline when the page
// has text. A page that cannot be read adds nothing.
void appendPage(fz_context* ctx, fz_document* doc, int n, std::string& out) {
  fz_page* volatile page = nullptr;
  fz_buffer* volatile buf = nullptr;
  fz_var(page);
  fz_var(buf);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, n);
    buf = fz_new_buffer_from_page(ctx, page, nullptr);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, buf);
    return;
  }
  unsigned char* bytes = nullptr;
  size_t len = fz_buffer_storage(ctx, buf, &bytes);
  // MuPDF ends every line and block with newlines; the page's own text is what lies
  // before them, and one newline separates pages.
  while (len > 0 && (bytes[len - 1] == '\n' || bytes[len - 1] == '\r')) --len;
  if (len > 0) {
    out.append(reinterpret_cast<const char*>(bytes), len);
    out.push_back('\n');
  }
  fz_drop_buffer(ctx, buf);
}

}  // namespace

int pdfText(const char* data, size_t size, int64_t limit, int max_pages, zar_media_text_sink sink, void* opaque) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 0;
  fz_set_warning_callback(ctx, quiet, nullptr);
  fz_set_error_callback(ctx, quiet, nullptr);

  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  volatile int pages = -1;
  fz_var(stm);
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), size);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    pages = fz_count_pages(ctx, doc);
  }
  fz_catch(ctx) { pages = -1; }

  std::string text;
  bool ok = pages >= 0;
  if (ok) {
    int last = pages < max_pages ? pages : max_pages;
    for (int n = 0; n < last; ++n) {
      appendPage(ctx, doc, n, text);
      if (static_cast<int64_t>(text.size()) >= limit) break;
    }
  }
  fz_drop_document(ctx, doc);
  fz_drop_stream(ctx, stm);
  fz_drop_context(ctx);
  if (!ok) return 0;
  sink(opaque, text.data(), text.size());
  return 1;
}

}  // namespace zar::media::native
