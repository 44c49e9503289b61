// expat, the XML reader, opened by its soname on the first document read (WOPI editors'
// discovery, S3 answers), so runs that read no XML never map it. The table is loaded
// once, thread-safely, and stays for the life of the process.
#pragma once

#include <expat.h>

#include "base/error.h"

namespace zar::base {

// The functions of expat the readers call.
struct ExpatApi {
  decltype(&XML_ParserCreateNS) create;
  decltype(&XML_SetUserData) set_user_data;
  decltype(&XML_SetElementHandler) set_element_handler;
  decltype(&XML_SetCharacterDataHandler) set_text_handler;
  decltype(&XML_Parse) parse;
  decltype(&XML_GetErrorCode) error_code;
  decltype(&XML_ErrorString) error_string;
  decltype(&XML_GetCurrentLineNumber) line;
  decltype(&XML_ParserFree) free;
};

// The table, or "<soname> unavailable: ..." when the library cannot be opened.
const Result<ExpatApi>& Expat();

}  // namespace zar::base
