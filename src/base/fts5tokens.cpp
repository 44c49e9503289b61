#include "base/fts5tokens.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace zar::base::sqlite {

struct FtsTokenizer::State {
  fts5_tokenizer module{};
  ::Fts5Tokenizer* tok = nullptr;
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

}  // namespace zar::base::sqlite
