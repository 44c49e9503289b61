// Package-private: the PDF engine pool of a project and the native module that holds
// the engine. An instance serves one operation and is discarded when given back, so no
// state of one document (its fonts, images, memory) survives into the next.
// Thread-safe; a pdfLease is used by the one thread that borrowed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "media/native.h"

namespace zar::media {

// The native media module, loaded by its first caller; every later caller shares that
// one outcome, a failure included ("media engine unavailable: <reason>").
const Result<const zar_media_native*>& nativeMedia();

// Makes dir (and its parents) for a compilation cache; an empty dir gives none. The
// cache is the runtime's own folder format, so opening it is making the folder.
Result<std::string> openWasmCache(const std::string& dir);

class pdfPool;

// One borrowed instance. Destroying it drops the instance and frees its place.
class pdfLease {
 public:
  pdfLease(std::shared_ptr<pdfPool> pool, zar_pdf* pdf) : pool_(std::move(pool)), pdf_(pdf) {}
  ~pdfLease();
  pdfLease(const pdfLease&) = delete;
  pdfLease& operator=(const pdfLease&) = delete;
  zar_pdf* get() const { return pdf_; }

 private:
  std::shared_ptr<pdfPool> pool_;
  zar_pdf* pdf_;
};

// At most max instances lent at once; none kept idle.
class pdfPool : public std::enable_shared_from_this<pdfPool> {
 public:
  pdfPool(const zar_media_native* api, int max) : api_(api), free_(max) {}
  // A fresh instance once a place is free, waiting at most wait: ErrEngineBusy when
  // none came free, ErrPDFPoolClosed once closed, ErrNothingToExtract when the engine
  // cannot make an instance.
  Result<std::unique_ptr<pdfLease>> Borrow(std::chrono::nanoseconds wait);
  // Refuses later borrowers and wakes the waiting ones. Instances still lent out are
  // dropped when their operation gives them back: one cannot be freed under the
  // thread that is using it.
  Status Close();
  const zar_media_native* api() const { return api_; }

 private:
  friend class pdfLease;
  void giveBack(zar_pdf* pdf);

  const zar_media_native* const api_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // places not lent
  bool closed_ = false;
};

// An open document inside its borrowed instance.
struct pdfDocument {
  const zar_media_native* api;
  zar_pdf* pdf;
  zar_pdf_doc* doc;
};

}  // namespace zar::media
