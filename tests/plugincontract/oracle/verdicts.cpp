// Prints this validator's verdicts for the oracle comparison (oracle.test.mjs). Reads
// one JSON array of cases from standard input:
//   [{"resources": [[id, schema], ...], "compile": id, "instances": [value, ...]}, ...]
// and writes one array of answers, in order:
//   [{"error": null or the compile error, "valid": [true, false, ...], "errors": [text or null, ...]}, ...]
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

using namespace zar::plugincontract::jsonschema;

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto cases = ParseJSON(input);
  if (!cases || !cases->AsList()) {
    std::cerr << "verdicts: bad input: " << (cases ? "not an array" : cases.error().Message()) << "\n";
    return 2;
  }
  std::string out = "[";
  bool first_case = true;
  for (const Document& c : *cases->AsList()) {
    if (!first_case) out += ",\n";
    first_case = false;
    Compiler compiler;
    std::string error;
    const List* resources = c.Get("resources") ? c.Get("resources")->AsList() : nullptr;
    for (size_t i = 0; resources && i < resources->size() && error.empty(); ++i) {
      const List* pair = (*resources)[i].AsList();
      if (!pair || pair->size() != 2 || !(*pair)[0].AsText()) {
        error = "bad resource entry";
        break;
      }
      if (auto st = compiler.AddResource(*(*pair)[0].AsText(), (*pair)[1]); !st) error = st.error().Message();
    }
    out += "{\"error\":";
    if (error.empty()) {
      const Document* id = c.Get("compile");
      auto schema = id && id->AsText() ? compiler.Compile(*id->AsText()) : zar::Result<Schema>(zar::Fail("no id"));
      if (!schema) {
        error = schema.error().Message();
      } else {
        out += "null,\"valid\":[";
        std::string errors = "[";
        const List* instances = c.Get("instances") ? c.Get("instances")->AsList() : nullptr;
        for (size_t i = 0; instances && i < instances->size(); ++i) {
          auto st = schema->Validate((*instances)[i]);
          if (i) out += ",", errors += ",";
          out += st ? "true" : "false";
          if (st) {
            errors += "null";
          } else {
            zar::json::AppendQuoted(errors, st.error().Message());
          }
        }
        out += "],\"errors\":" + errors + "]}";
        continue;
      }
    }
    zar::json::AppendQuoted(out, error);
    out += ",\"valid\":[],\"errors\":[]}";
  }
  out += "]\n";
  std::cout << out;
  return 0;
}
