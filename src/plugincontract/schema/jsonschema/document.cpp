#include "plugincontract/schema/jsonschema/document.h"

#include <string>
#include <utility>

#include "base/json.h"

namespace zar::plugincontract::jsonschema {

namespace {

// Far deeper than any contract document nests, and shallow enough that building the
// tree, validating it and dropping it never come near a thread's stack limit.
constexpr int kMaxParseDepth = 512;

// Builds the tree from text that json::CheckSyntax has already accepted.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : p_(text, false) {}

  Result<Document> value(int depth) {
    switch (p_.Peek()) {
      case json::Kind::Null:
        p_.SkipNull();
        return Document();
      case json::Kind::Bool: {
        bool b = false;
        ZAR_CHECK(p_.ReadBool(b));
        return Document(b);
      }
      case json::Kind::Number: {
        NumberText n{std::string(p_.PeekNumberText())};
        ZAR_CHECK(p_.Skip());
        return Document(std::move(n));
      }
      case json::Kind::String: {
        std::string s;
        ZAR_CHECK(p_.ReadString(s));
        return Document(std::move(s));
      }
      case json::Kind::Array: {
        if (depth >= kMaxParseDepth) return Fail(Errorf("nesting deeper than %d levels", kMaxParseDepth));
        ZAR_CHECK(p_.BeginArray());
        List list;
        while (p_.NextElement()) list.push_back(ZAR_TRY(value(depth + 1)));
        ZAR_CHECK(p_.Check());
        return Document(std::move(list));
      }
      case json::Kind::Object: {
        if (depth >= kMaxParseDepth) return Fail(Errorf("nesting deeper than %d levels", kMaxParseDepth));
        ZAR_CHECK(p_.BeginObject());
        Object object;
        std::string_view key;
        while (p_.NextMember(key)) {
          std::string name(key);
          Document member = ZAR_TRY(value(depth + 1));
          // A repeated name keeps its last value, as the rest of the program decodes JSON.
          object.insert_or_assign(std::move(name), std::move(member));
        }
        ZAR_CHECK(p_.Check());
        return Document(std::move(object));
      }
    }
    return Fail("unexpected JSON value");
  }

 private:
  json::Parser p_;
};

}  // namespace

const List* Document::AsList() const {
  const auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Object* Document::AsObject() const {
  const auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? p->get() : nullptr;
}

const Document* Document::Get(std::string_view key) const {
  const Object* o = AsObject();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Result<Document> ParseJSON(std::string_view text) {
  if (auto st = json::CheckSyntax(text); !st) {
    const auto* syn = st.error().As<json::SyntaxError>();
    if (syn) return Fail(Errorf("%s (at byte %d)", syn->msg, syn->offset));
    return Fail(st.error());
  }
  TreeBuilder b(text);
  return b.value(0);
}

}  // namespace zar::plugincontract::jsonschema
