#include "base/fts5tokens.h"

#include <sqlite3.h>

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

Result<FtsTokenizer> FtsTokenizer::Open(Conn& conn, std::span<const std::string> spec) {
  if (spec.empty()) return Fail(Error("sqlite: fts5 tokenizer: no name"));
  sqlite3* db = conn.Handle();
  if (!db) return Fail(Error("sqlite: fts5 tokenizer: connection closed"));
  // The documented way to reach the module's API: SELECT fts5(?) with a bound pointer.
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(Errorf("sqlite: fts5 tokenizer: %s", sqlite3_errmsg(db)));
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api) return Fail(Error("sqlite: fts5 tokenizer: no fts5 module"));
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
