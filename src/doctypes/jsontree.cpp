#include "doctypes/jsontree.h"

namespace zar::doctypes {

Tree Tree::Str(std::string s) {
  Tree t;
  t.Kind = json::Kind::String;
  t.Text = std::move(s);
  return t;
}

Tree Tree::Object() {
  Tree t;
  t.Kind = json::Kind::Object;
  return t;
}

Tree Tree::Array() {
  Tree t;
  t.Kind = json::Kind::Array;
  return t;
}

const Tree* Tree::Get(std::string_view key) const {
  if (Kind != json::Kind::Object) return nullptr;
  auto it = Members.find(std::string(key));
  return it == Members.end() ? nullptr : &it->second;
}

Tree* Tree::Get(std::string_view key) {
  if (Kind != json::Kind::Object) return nullptr;
  auto it = Members.find(std::string(key));
  return it == Members.end() ? nullptr : &it->second;
}

namespace {

Status readTree(json::Parser& p, Tree& out, int depth) {
  if (depth > json::kMaxDepth) return Fail(Error("json: exceeded max depth"));
  switch (p.Peek()) {
    case json::Kind::Null:
      p.SkipNull();
      out.Kind = json::Kind::Null;
      return {};
    case json::Kind::Bool:
      out.Kind = json::Kind::Bool;
      return p.ReadBool(out.Bool);
    case json::Kind::Number:
      out.Kind = json::Kind::Number;
      out.Text = std::string(p.PeekNumberText());
      return p.Skip();
    case json::Kind::String:
      out.Kind = json::Kind::String;
      return p.ReadString(out.Text);
    case json::Kind::Array: {
      out.Kind = json::Kind::Array;
      ZAR_CHECK(p.BeginArray());
      while (p.NextElement()) {
        Tree el;
        ZAR_CHECK(readTree(p, el, depth + 1));
        out.Elements.push_back(std::move(el));
      }
      return p.Check();
    }
    case json::Kind::Object: {
      out.Kind = json::Kind::Object;
      ZAR_CHECK(p.BeginObject());
      std::string_view key;
      while (p.NextMember(key)) {
        std::string name(key);
        Tree member;
        ZAR_CHECK(readTree(p, member, depth + 1));
        out.Members[std::move(name)] = std::move(member);
      }
      return p.Check();
    }
  }
  return Fail(Error("json: unexpected value"));
}

}  // namespace

Result<Tree> ParseTree(std::string_view text) {
  ZAR_CHECK(json::CheckSyntax(text));
  json::Parser p(text, false);
  Tree t;
  ZAR_CHECK(readTree(p, t, 0));
  return t;
}

void WriteTree(json::Writer& w, const Tree& t) {
  switch (t.Kind) {
    case json::Kind::Null:
      w.Null();
      return;
    case json::Kind::Bool:
      w.Bool(t.Bool);
      return;
    case json::Kind::Number:
      w.RawText(t.Text);
      return;
    case json::Kind::String:
      w.String(t.Text);
      return;
    case json::Kind::Array:
      w.BeginArray();
      for (const Tree& e : t.Elements) WriteTree(w, e);
      w.EndArray();
      return;
    case json::Kind::Object:
      w.BeginObject();
      for (const auto& [k, v] : t.Members) {
        w.Key(k);
        WriteTree(w, v);
      }
      w.EndObject();
      return;
  }
}

Result<std::string> EncodeTree(const Tree& t, bool indent) {
  json::Writer w(indent);
  WriteTree(w, t);
  return std::move(w).Finish();
}

Tree TreeFromValue(const json::Value& v) {
  Tree t;
  t.Kind = v.kind();
  switch (v.kind()) {
    case json::Kind::Null:
      break;
    case json::Kind::Bool:
      t.Bool = v.AsBool();
      break;
    case json::Kind::Number: {
      json::Writer w;
      w.WriteValue(v);
      t.Text = std::move(w).Finish().value_or("0");
      break;
    }
    case json::Kind::String:
      t.Text = v.AsString();
      break;
    case json::Kind::Array:
      for (const json::Value& e : v.Elements()) t.Elements.push_back(TreeFromValue(e));
      break;
    case json::Kind::Object:
      for (const auto& [k, m] : v.Members()) t.Members[k] = TreeFromValue(m);
      break;
  }
  return t;
}

}  // namespace zar::doctypes
