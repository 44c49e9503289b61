#include "remotes/s3/s3xml.h"

#include <string>
#include <vector>

#include "xmlstream/reader.h"

namespace zar::remotes {

namespace {

// Element paths by local name ("ListBucketResult/Contents/Key"), with the text an
// element holds directly handed over when it ends.
struct pathWalker final : xmlstream::Handler {
  const std::function<void(std::string_view, std::string_view)>* element;
  std::vector<size_t> ends;  // where each open element's name ends in path
  std::string path;
  std::string text;

  Status StartElement(const xmlstream::Name& name, std::span<const xmlstream::Attribute>) override {
    if (!path.empty()) path.push_back('/');
    path += name.Local;
    ends.push_back(path.size());
    text.clear();
    return {};
  }
  Status EndElement(const xmlstream::Name&) override {
    (*element)(path, text);
    text.clear();
    ends.pop_back();
    path.resize(ends.empty() ? 0 : ends.back());
    return {};
  }
  Status Text(std::string_view s) override {
    text.append(s);
    return {};
  }
};

}  // namespace

Status walkXML(std::string_view xml, const std::function<void(std::string_view, std::string_view)>& element) {
  pathWalker w;
  w.element = &element;
  if (auto st = xmlstream::Read(xml, w); !st) return Fail(Wrap(st.error(), "s3: malformed XML answer"));
  return {};
}

}  // namespace zar::remotes
