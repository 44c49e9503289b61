#include "base/expat.h"

#include "base/dynlib.h"

namespace zar::base {

namespace {

Result<ExpatApi> load() {
  DynLib lib = ZAR_TRY(DynLib::Open(ZAR_EXPAT_SONAME));
  ExpatApi api;
  ZAR_CHECK(lib.Bind(api.create, "XML_ParserCreateNS"));
  ZAR_CHECK(lib.Bind(api.set_user_data, "XML_SetUserData"));
  ZAR_CHECK(lib.Bind(api.set_element_handler, "XML_SetElementHandler"));
  ZAR_CHECK(lib.Bind(api.set_text_handler, "XML_SetCharacterDataHandler"));
  ZAR_CHECK(lib.Bind(api.parse, "XML_Parse"));
  ZAR_CHECK(lib.Bind(api.error_code, "XML_GetErrorCode"));
  ZAR_CHECK(lib.Bind(api.error_string, "XML_ErrorString"));
  ZAR_CHECK(lib.Bind(api.line, "XML_GetCurrentLineNumber"));
  ZAR_CHECK(lib.Bind(api.free, "XML_ParserFree"));
  return api;
}

}  // namespace

const Result<ExpatApi>& Expat() {
  static const Result<ExpatApi> loaded = load();
  return loaded;
}

}  // namespace zar::base
