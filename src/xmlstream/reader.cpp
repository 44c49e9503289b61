#include "xmlstream/reader.h"

#include <expat.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/dynlib.h"
#include "base/strings.h"

namespace zar::xmlstream {

namespace {

// Names come as "uri<sep>local" from the namespace-aware parser. A control character
// that XML never lets into a document keeps the split unambiguous.
constexpr char kSep = '\x01';

Name splitName(const XML_Char* raw) {
  std::string_view n(raw);
  size_t sep = n.find(kSep);
  if (sep == std::string_view::npos) return Name{{}, n};
  return Name{n.substr(0, sep), n.substr(sep + 1)};
}

// The functions of expat the reader calls.
struct expatApi {
  decltype(&XML_ParserCreateNS) create;
  decltype(&XML_ParserFree) free;
  decltype(&XML_SetUserData) set_user_data;
  decltype(&XML_SetElementHandler) set_element_handler;
  decltype(&XML_SetCharacterDataHandler) set_text_handler;
  decltype(&XML_SetXmlDeclHandler) set_xml_decl_handler;
  decltype(&XML_SetEntityDeclHandler) set_entity_decl_handler;
  decltype(&XML_SetSkippedEntityHandler) set_skipped_entity_handler;
  decltype(&XML_SetParamEntityParsing) set_param_entity_parsing;
  decltype(&XML_StopParser) stop;
  decltype(&XML_Parse) parse;
  decltype(&XML_GetErrorCode) error_code;
  decltype(&XML_ErrorString) error_string;
  decltype(&XML_GetCurrentLineNumber) line;
  decltype(&XML_GetCurrentColumnNumber) column;
  decltype(&XML_GetCurrentByteIndex) byte_index;
  decltype(&XML_SetCommentHandler) set_comment_handler;
};

Result<expatApi> loadExpat() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_EXPAT_SONAME));
  expatApi api;
  ZAR_CHECK(lib.Bind(api.create, "XML_ParserCreateNS"));
  ZAR_CHECK(lib.Bind(api.free, "XML_ParserFree"));
  ZAR_CHECK(lib.Bind(api.set_user_data, "XML_SetUserData"));
  ZAR_CHECK(lib.Bind(api.set_element_handler, "XML_SetElementHandler"));
  ZAR_CHECK(lib.Bind(api.set_text_handler, "XML_SetCharacterDataHandler"));
  ZAR_CHECK(lib.Bind(api.set_xml_decl_handler, "XML_SetXmlDeclHandler"));
  ZAR_CHECK(lib.Bind(api.set_entity_decl_handler, "XML_SetEntityDeclHandler"));
  ZAR_CHECK(lib.Bind(api.set_skipped_entity_handler, "XML_SetSkippedEntityHandler"));
  ZAR_CHECK(lib.Bind(api.set_param_entity_parsing, "XML_SetParamEntityParsing"));
  ZAR_CHECK(lib.Bind(api.stop, "XML_StopParser"));
  ZAR_CHECK(lib.Bind(api.parse, "XML_Parse"));
  ZAR_CHECK(lib.Bind(api.error_code, "XML_GetErrorCode"));
  ZAR_CHECK(lib.Bind(api.error_string, "XML_ErrorString"));
  ZAR_CHECK(lib.Bind(api.line, "XML_GetCurrentLineNumber"));
  ZAR_CHECK(lib.Bind(api.column, "XML_GetCurrentColumnNumber"));
  ZAR_CHECK(lib.Bind(api.byte_index, "XML_GetCurrentByteIndex"));
  ZAR_CHECK(lib.Bind(api.set_comment_handler, "XML_SetCommentHandler"));
  return api;
}

struct walk {
  const expatApi* x = nullptr;
  XML_Parser parser = nullptr;
  Handler* handler = nullptr;
  std::vector<Attribute> attrs;  // reused from one start tag to the next
  std::optional<Error> failed;   // why the walk was stopped

  void fail(Error e) {
    if (failed) return;
    failed = std::move(e);
    x->stop(parser, XML_FALSE);
  }
  // Expat may still deliver an event after a stop inside the same buffer.
  bool stopped() const { return failed.has_value(); }
};

void onStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* w = static_cast<walk*>(user);
  if (w->stopped()) return;
  w->attrs.clear();
  for (int i = 0; atts[i]; i += 2) w->attrs.push_back(Attribute{splitName(atts[i]), atts[i + 1]});
  if (auto st = w->handler->StartElement(splitName(name), w->attrs); !st) w->fail(st.error());
}

void onEnd(void* user, const XML_Char* name) {
  auto* w = static_cast<walk*>(user);
  if (w->stopped()) return;
  if (auto st = w->handler->EndElement(splitName(name)); !st) w->fail(st.error());
}

void onText(void* user, const XML_Char* s, int len) {
  auto* w = static_cast<walk*>(user);
  if (w->stopped()) return;
  if (auto st = w->handler->Text(std::string_view(s, static_cast<size_t>(len))); !st) w->fail(st.error());
}

void onComment(void* user, const XML_Char* s) {
  auto* w = static_cast<walk*>(user);
  if (w->stopped()) return;
  if (auto st = w->handler->Comment(s); !st) w->fail(st.error());
}

void onXmlDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
  auto* w = static_cast<walk*>(user);
  if (encoding && !base::EqualFoldAscii(encoding, "UTF-8")) {
    w->fail(Errorf("document declares encoding %q; only UTF-8 is read", std::string(encoding)));
  }
}

// Declarations are refused outright, so no entity, however nested, is ever expanded.
void onEntityDecl(void* user, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
  static_cast<walk*>(user)->fail(Errorf("entity declaration %q is not allowed", std::string(name)));
}

// Expat skips a reference it cannot resolve when an external subset it never reads
// might define it; here that is an undefined entity like any other.
void onSkippedEntity(void* user, const XML_Char* name, int) {
  static_cast<walk*>(user)->fail(Errorf("undefined entity %q", std::string(name)));
}

const Result<expatApi>& expat() {
  static const Result<expatApi> loaded = loadExpat();
  return loaded;
}

}  // namespace

struct Stream::state {
  XML_Parser parser = nullptr;
  walk w;
  std::optional<Error> done;  // the walk's failure, answered again by every next call
  int64_t fed = 0;            // bytes handed to the parser so far
  std::string recent;         // the last bytes fed, to see where the reader stopped
};

Stream::Stream(Handler& handler) : s_(std::make_unique<state>()) {
  const Result<expatApi>& loaded = expat();
  if (!loaded) {
    s_->done = loaded.error();
    return;
  }
  const expatApi& x = *loaded;
  // The encoding is fixed: a document cannot switch the reader to another one.
  XML_Parser parser = x.create("UTF-8", kSep);
  if (!parser) {
    s_->done = Error("out of memory");
    return;
  }
  s_->parser = parser;
  s_->w = walk{.x = &x, .parser = parser, .handler = &handler};
  x.set_user_data(parser, &s_->w);
  x.set_param_entity_parsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  x.set_element_handler(parser, onStart, onEnd);
  x.set_text_handler(parser, onText);
  x.set_comment_handler(parser, onComment);
  x.set_xml_decl_handler(parser, onXmlDecl);
  x.set_entity_decl_handler(parser, onEntityDecl);
  x.set_skipped_entity_handler(parser, onSkippedEntity);
}

Stream::~Stream() {
  if (s_->parser) expat()->free(s_->parser);
}

Status Stream::parse(std::string_view piece, bool last) {
  if (s_->done) return Fail(*s_->done);
  const expatApi& x = *expat();
  if (piece.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    s_->done = Error("XML document too large");
    return Fail(*s_->done);
  }
  // Enough of what came before for the byte the reader stops at and the one before it.
  constexpr size_t kKeep = 8;
  if (s_->recent.size() > kKeep) s_->recent.erase(0, s_->recent.size() - kKeep);
  const int64_t recent_start = s_->fed - static_cast<int64_t>(s_->recent.size());
  s_->recent.append(piece);
  s_->fed += static_cast<int64_t>(piece.size());

  bool ok = x.parse(s_->parser, piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_OK;
  if (s_->w.failed) {
    s_->done = std::move(s_->w.failed);
  } else if (!ok) {
    const int64_t at = static_cast<int64_t>(x.byte_index(s_->parser)) - recent_start;
    at_end_tag_ = at >= 1 && at < static_cast<int64_t>(s_->recent.size()) &&
                  s_->recent[static_cast<size_t>(at - 1)] == '<' && s_->recent[static_cast<size_t>(at)] == '/';
    s_->done = Errorf("%s at line %d, column %d", std::string(x.error_string(x.error_code(s_->parser))),
                      static_cast<int64_t>(x.line(s_->parser)), static_cast<int64_t>(x.column(s_->parser)) + 1);
  }
  if (s_->done) return Fail(*s_->done);
  return {};
}

Status Stream::Feed(std::string_view piece) { return parse(piece, false); }

Status Stream::Finish() { return parse({}, true); }

Status Read(std::string_view doc, Handler& handler) {
  Stream s(handler);
  ZAR_CHECK(s.Feed(doc));
  return s.Finish();
}

}  // namespace zar::xmlstream
