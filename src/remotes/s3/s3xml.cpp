#include "remotes/s3/s3xml.h"

#include <expat.h>

#include <string>
#include <vector>

#include "base/dynlib.h"

namespace zar::remotes {

namespace {

constexpr XML_Char kNSSep = '\x01';

// The functions of expat the reader calls, from the library opened on first use.
struct expatApi {
  decltype(&XML_ParserCreateNS) create;
  decltype(&XML_SetUserData) set_user_data;
  decltype(&XML_SetElementHandler) set_element_handler;
  decltype(&XML_SetCharacterDataHandler) set_text_handler;
  decltype(&XML_Parse) parse;
  decltype(&XML_GetErrorCode) error_code;
  decltype(&XML_ErrorString) error_string;
  decltype(&XML_ParserFree) free;
};

Result<expatApi> loadExpat() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_EXPAT_SONAME));
  expatApi api;
  ZAR_CHECK(lib.Bind(api.create, "XML_ParserCreateNS"));
  ZAR_CHECK(lib.Bind(api.set_user_data, "XML_SetUserData"));
  ZAR_CHECK(lib.Bind(api.set_element_handler, "XML_SetElementHandler"));
  ZAR_CHECK(lib.Bind(api.set_text_handler, "XML_SetCharacterDataHandler"));
  ZAR_CHECK(lib.Bind(api.parse, "XML_Parse"));
  ZAR_CHECK(lib.Bind(api.error_code, "XML_GetErrorCode"));
  ZAR_CHECK(lib.Bind(api.error_string, "XML_ErrorString"));
  ZAR_CHECK(lib.Bind(api.free, "XML_ParserFree"));
  return api;
}

struct walker {
  const std::function<void(std::string_view, std::string_view)>* element;
  std::vector<size_t> ends;  // where each open element's name ends in path
  std::string path;
  std::string text;
};

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind(kNSSep);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

void onStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* w = static_cast<walker*>(user);
  if (!w->path.empty()) w->path.push_back('/');
  w->path += localName(name);
  w->ends.push_back(w->path.size());
  w->text.clear();
}

void onEnd(void* user, const XML_Char*) {
  auto* w = static_cast<walker*>(user);
  (*w->element)(w->path, w->text);
  w->text.clear();
  w->ends.pop_back();
  const size_t keep = w->ends.empty() ? 0 : w->ends.back();
  w->path.resize(keep);
}

void onText(void* user, const XML_Char* s, int len) {
  static_cast<walker*>(user)->text.append(s, static_cast<size_t>(len));
}

}  // namespace

Status walkXML(std::string_view xml, const std::function<void(std::string_view, std::string_view)>& element) {
  static const Result<expatApi> loaded = loadExpat();
  if (!loaded) return Fail(loaded.error());
  const expatApi& x = *loaded;
  XML_Parser parser = x.create(nullptr, kNSSep);
  if (parser == nullptr) return Fail("s3: cannot create an XML parser");
  walker w{.element = &element};
  x.set_user_data(parser, &w);
  x.set_element_handler(parser, onStart, onEnd);
  x.set_text_handler(parser, onText);
  const bool ok = x.parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  std::string why = ok ? std::string() : std::string(x.error_string(x.error_code(parser)));
  x.free(parser);
  if (!ok) return Fail("s3: malformed XML answer: " + why);
  return {};
}

}  // namespace zar::remotes
