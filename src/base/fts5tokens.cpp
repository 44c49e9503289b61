#include "base/fts5tokens.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zar::base::sqlite {

struct FtsTokenizer::State {
  fts5_tokenizer module{};
  ::Fts5Tokenizer* tok = nullptr;
  std::string spec;  // as FtsTokens keeps it
  ~State() {
    if (tok && module.xDelete) module.xDelete(tok);
  }
};

FtsTokenizer::FtsTokenizer(std::unique_ptr<State> s) : state_(std::move(s)) {}
FtsTokenizer::FtsTokenizer(FtsTokenizer&&) noexcept = default;
FtsTokenizer& FtsTokenizer::operator=(FtsTokenizer&&) noexcept = default;
FtsTokenizer::~FtsTokenizer() = default;

namespace {

// The documented way to reach the module's API: SELECT fts5(?) with a bound pointer.
Result<fts5_api*> fts5Api(Conn& conn, std::string_view what) {
  sqlite3* db = conn.Handle();
  if (!db) return Fail(Errorf("sqlite: %s: connection closed", what));
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(Errorf("sqlite: %s: %s", what, sqlite3_errmsg(db)));
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api) return Fail(Errorf("sqlite: %s: no fts5 module", what));
  return api;
}

void instancesFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int n = 0;
  int rc = api->xInstCount(fts, &n);
  std::vector<unsigned char> out;
  out.reserve(static_cast<size_t>(n) * 12);
  auto put = [&](int v) {
    const auto u = static_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(u >> (8 * b)));
  };
  for (int i = 0; rc == SQLITE_OK && i < n; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    put(phrase);
    put(col);
    put(off);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

}  // namespace

Status CreateInstancesFunction(Conn& conn, const std::string& name) {
  fts5_api* api = ZAR_TRY(fts5Api(conn, "fts5 function"));
  if (api->xCreateFunction(api, name.c_str(), nullptr, instancesFunction, nullptr) != SQLITE_OK) {
    return Fail(Errorf("sqlite: fts5 function %q: %s", name, sqlite3_errmsg(conn.Handle())));
  }
  return {};
}

std::vector<FtsInstanceRow> InstancesOf(std::span<const std::byte> blob) {
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t b = 0; b < 4; ++b) v |= static_cast<uint32_t>(blob[at + b]) << (8 * b);
    return static_cast<int64_t>(static_cast<int32_t>(v));
  };
  std::vector<FtsInstanceRow> out;
  out.reserve(blob.size() / 12);
  for (size_t at = 0; at + 12 <= blob.size(); at += 12) out.push_back({word(at), word(at + 4), word(at + 8)});
  return out;
}

Result<FtsTokenizer> FtsTokenizer::Open(Conn& conn, std::span<const std::string> spec) {
  if (spec.empty()) return Fail(Error("sqlite: fts5 tokenizer: no name"));
  fts5_api* api = ZAR_TRY(fts5Api(conn, "fts5 tokenizer"));
  auto state = std::make_unique<State>();
  void* user = nullptr;
  if (api->xFindTokenizer(api, spec[0].c_str(), &user, &state->module) != SQLITE_OK) {
    return Fail(Errorf("sqlite: fts5 tokenizer %q not found", spec[0]));
  }
  std::vector<const char*> args;
  for (size_t i = 1; i < spec.size(); ++i) args.push_back(spec[i].c_str());
  for (const std::string& word : spec) {
    state->spec += word;
    state->spec.push_back('\0');
  }
  if (state->module.xCreate(user, args.data(), static_cast<int>(args.size()), &state->tok) != SQLITE_OK) {
    state->tok = nullptr;
    return Fail(Errorf("sqlite: fts5 tokenizer %q: bad arguments", spec[0]));
  }
  return FtsTokenizer(std::move(state));
}

namespace {

using TokenFn = std::function<bool(std::string_view, int, int, bool)>;

struct Call {
  const TokenFn* fn;
  bool stopped = false;
};

// SQLITE_DONE ends the tokenizer's pass early; it is not reported as a failure.
int onToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  Call* c = static_cast<Call*>(ctx);
  if (!(*c->fn)(std::string_view(token, static_cast<size_t>(n)), start, end, (flags & FTS5_TOKEN_COLOCATED) != 0)) {
    c->stopped = true;
    return SQLITE_DONE;
  }
  return SQLITE_OK;
}

}  // namespace

Status FtsTokenizer::Tokenize(std::string_view text, bool query, const TokenFn& fn) const {
  Call call{&fn};
  int rc = state_->module.xTokenize(state_->tok, &call, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT,
                                    text.data(), static_cast<int>(text.size()), onToken);
  if (rc != SQLITE_OK && !(call.stopped && rc == SQLITE_DONE)) {
    return Fail(Errorf("sqlite: fts5 tokenize: %s", sqlite3_errstr(rc)));
  }
  return {};
}

namespace {

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t getVarint(const unsigned char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

struct Encode {
  std::string_view text;
  std::string* out;
  int last_start = 0;
  bool bad = false;
};

// Per token: its start as a step from the previous token's start, shifted left by two,
// with bit 1 set when flags follow and bit 0 when the folded form (which then follows
// with its length) differs from the text's own bytes; then its length in the text. A
// word of ASCII text takes two bytes.
int encodeToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* e = static_cast<Encode*>(ctx);
  if (start < e->last_start || end < start || static_cast<size_t>(end) > e->text.size() || n < 0 || flags < 0) {
    e->bad = true;
    return SQLITE_DONE;
  }
  const std::string_view folded(token, static_cast<size_t>(n));
  const bool own = folded != e->text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  putVarint(*e->out, (static_cast<uint64_t>(start - e->last_start) << 2) | (flags ? 2 : 0) | (own ? 1 : 0));
  putVarint(*e->out, static_cast<uint64_t>(end - start));
  if (flags) putVarint(*e->out, static_cast<uint64_t>(flags));
  if (own) {
    putVarint(*e->out, static_cast<uint64_t>(n));
    e->out->append(folded);
  }
  e->last_start = start;
  return SQLITE_OK;
}

}  // namespace

Result<FtsTokens> FtsTokens::Of(const FtsTokenizer& tok, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return Fail(Error("sqlite: fts5 tokens: text too long"));
  FtsTokens out;
  Encode enc{text, &out.buf_};
  const FtsTokenizer::State& st = *tok.state_;
  int rc = st.module.xTokenize(st.tok, &enc, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                               encodeToken);
  if (enc.bad) return Fail(Error("sqlite: fts5 tokens: a token outside its text"));
  if (rc != SQLITE_OK && rc != SQLITE_DONE) return Fail(Errorf("sqlite: fts5 tokenize: %s", sqlite3_errstr(rc)));
  out.spec_ = st.spec;
  out.buf_.shrink_to_fit();
  return out;
}

namespace {

thread_local PreparedTokens* current_prepared = nullptr;

// The original tokenizer behind a replacement, and the name it was registered under.
struct Replaced {
  fts5_tokenizer module{};
  void* user = nullptr;
  std::string name;
};

struct ReplacingTok {
  const Replaced* by = nullptr;
  ::Fts5Tokenizer* inner = nullptr;
  std::string spec;
};

}  // namespace

struct PreparedReplay {
  using TokenCb = int (*)(void*, int, const char*, int, int, int);

  static int Create(void* user, const char** args, int n, ::Fts5Tokenizer** out) {
    const auto* by = static_cast<const Replaced*>(user);
    auto* t = new (std::nothrow) ReplacingTok;
    if (!t) return SQLITE_NOMEM;
    t->by = by;
    int rc = by->module.xCreate(by->user, args, n, &t->inner);
    if (rc != SQLITE_OK) {
      delete t;
      return rc;
    }
    t->spec = by->name;
    t->spec.push_back('\0');
    for (int i = 0; i < n; ++i) {
      t->spec += args[i];
      t->spec.push_back('\0');
    }
    *out = reinterpret_cast<::Fts5Tokenizer*>(t);
    return SQLITE_OK;
  }

  static void Delete(::Fts5Tokenizer* tok) {
    auto* t = reinterpret_cast<ReplacingTok*>(tok);
    if (t->inner) t->by->module.xDelete(t->inner);
    delete t;
  }

  static int Tokenize(::Fts5Tokenizer* tok, void* ctx, int flags, const char* text, int n, TokenCb cb) {
    auto* t = reinterpret_cast<ReplacingTok*>(tok);
    PreparedTokens* p = current_prepared;
    if (flags == FTS5_TOKENIZE_DOCUMENT && p && n >= 0 && p->tokens_->spec_ == t->spec &&
        p->text_.size() == static_cast<size_t>(n) && (n == 0 || std::memcmp(p->text_.data(), text, p->text_.size()) == 0)) {
      p->taken_ = true;
      return Replay(p->tokens_->buf_, text, ctx, cb);
    }
    return t->by->module.xTokenize(t->inner, ctx, flags, text, n, cb);
  }

  static int Replay(const std::string& buf, const char* text, void* ctx, TokenCb cb) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const auto* end = p + buf.size();
    int start = 0;
    while (p < end) {
      const uint64_t head = getVarint(p);
      start += static_cast<int>(head >> 2);
      const auto len = static_cast<int>(getVarint(p));
      const int flags = (head & 2) ? static_cast<int>(getVarint(p)) : 0;
      const char* token = text + start;
      int n = len;
      if (head & 1) {
        n = static_cast<int>(getVarint(p));
        token = reinterpret_cast<const char*>(p);
        p += n;
      }
      int rc = cb(ctx, flags, token, n, start, start + len);
      if (rc != SQLITE_OK) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    return SQLITE_OK;
  }
};

Status PreferPreparedTokens(Conn& conn, const std::string& name) {
  fts5_api* api = ZAR_TRY(fts5Api(conn, "fts5 tokenizer"));
  auto by = std::make_unique<Replaced>();
  by->name = name;
  if (api->xFindTokenizer(api, name.c_str(), &by->user, &by->module) != SQLITE_OK) {
    return Fail(Errorf("sqlite: fts5 tokenizer %q not found", name));
  }
  fts5_tokenizer module{&PreparedReplay::Create, &PreparedReplay::Delete, &PreparedReplay::Tokenize};
  Replaced* raw = by.release();
  if (api->xCreateTokenizer(api, name.c_str(), raw, &module, [](void* u) { delete static_cast<Replaced*>(u); }) !=
      SQLITE_OK) {
    delete raw;
    return Fail(Errorf("sqlite: fts5 tokenizer %q: %s", name, sqlite3_errmsg(conn.Handle())));
  }
  return {};
}

PreparedTokens::PreparedTokens(std::string_view text, const FtsTokens& tokens)
    : text_(text), tokens_(&tokens), outer_(current_prepared) {
  current_prepared = tokens.Empty() ? nullptr : this;
}

PreparedTokens::~PreparedTokens() { current_prepared = outer_; }

}  // namespace zar::base::sqlite
