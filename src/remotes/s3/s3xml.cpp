#include "remotes/s3/s3xml.h"

#include <string>
#include <vector>

#include "base/expat.h"

namespace zar::remotes {

namespace {

constexpr XML_Char kNSSep = '\x01';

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
  const Result<base::ExpatApi>& loaded = base::Expat();
  if (!loaded) return Fail(loaded.error());
  const base::ExpatApi& x = *loaded;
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
