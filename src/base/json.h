// The byte-exact JSON codec: a generic Value, Raw (a value kept as its original
// text), a streaming Writer and Parser, and typed encoding and decoding of records
// that declare their fields once (see json_record.h, included at the end). Nothing
// throws; failures are zar::Error values. Values are plain data; a Writer or Parser
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zar::json {

// Nesting deeper than this is refused on decode, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;

// A syntax error found while scanning, with the byte offset where it was noticed.
// Found with err.As<json::SyntaxError>().
struct SyntaxError {
  std::string msg;
  size_t offset = 0;
  std::string Message() const { return msg; }
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A parsed JSON value. Objects keep their members sorted by name (byte order) with
// unique names, so they encode sorted and look up by binary search. Numbers keep a
// double and, when the text was an integer that fits, its exact 64-bit value.
class Value {
  struct Number {
    double d = 0;
    uint64_t bits = 0;     // the exact integer when exact != 0
    uint8_t exact = 0;     // 0: only d; 1: int64 in bits; 2: uint64 in bits
    bool operator==(const Number& o) const;
  };

 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (v_.index() >= 4) destroyDeep();
  }
  Value(std::nullptr_t) {}                                   // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  Value(int v) : Value(static_cast<long long>(v)) {}         // NOLINT
  Value(long v) : Value(static_cast<long long>(v)) {}        // NOLINT
  Value(long long v);                                        // NOLINT
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}       // NOLINT
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}  // NOLINT
  Value(unsigned long long v);                               // NOLINT
  Value(double d) : v_(Number{d, 0, 0}) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(Array a) : v_(std::move(a)) {}                       // NOLINT
  // An object from members in any order; a repeated name keeps its last value.
  static Value MakeObject(Object members = {});
  static Value MakeArray(Array elements = {}) { return Value(std::move(elements)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // The boolean, or false for other kinds.
  bool AsBool() const;
  // The number as a double, or 0 for other kinds.
  double AsDouble() const;
  // The exact value when this is a number holding an integer that fits int64.
  std::optional<int64_t> AsInt64() const;
  // The exact value when this is a number holding a non-negative integer that fits uint64.
  std::optional<uint64_t> AsUint64() const;
  // The string, or an empty string for other kinds.
  const std::string& AsString() const;

  // Elements of an array or members of an object; 0 for other kinds.
  size_t Size() const;
  // The array's elements (empty for other kinds).
  const Array& Elements() const;
  // The object's members in name order (empty for other kinds).
  const Object& Members() const;
  // The i-th array element; null when out of range or not an array.
  const Value& operator[](size_t i) const;
  // The member named key, or null when absent or not an object.
  const Value* Get(std::string_view key) const;
  // Sets a member, replacing one of the same name; a null value becomes an object first.
  Value& Set(std::string key, Value v);
  // Appends an element; a null value becomes an array first.
  Value& Push(Value v);
  // Removes the member named key; true when it was there.
  bool Erase(std::string_view key);

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  friend class Parser;
  friend class Writer;
  void destroyDeep() noexcept;
  static Value fromNumber(double d, uint64_t bits, uint8_t exact) {
    Value v;
    v.v_ = Number{d, bits, exact};
    return v;
  }
  // Invariant: an Object alternative is sorted by name with unique names.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// A JSON value kept as its original text. Decoding into Raw captures the exact bytes
// of the value; encoding writes it compacted (re-indented in indented output) and
// validated. An empty Raw encodes as null.
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool operator==(const Raw& o) const = default;

 private:
  std::string text_;
};

struct EncodeOptions {
  bool indent = false;  // two spaces per level, ": " after keys
  // Off: less-than, greater-than and ampersand are written as they are, for outputs
  // read by programs rather than embedded in pages (U+2028/U+2029 stay escaped).
  bool escape_html = true;
};

struct DecodeOptions {
  bool strict = false;  // refuse members that match no field: `json: unknown field "x"`
};

// Writes JSON text. Commas, colons and indentation are placed automatically: call
// BeginObject, then Key and a value per member, then EndObject. The first failure
// (NaN, an invalid Raw, a hook's Fail) is kept and reported by Finish.
class Writer {
 public:
  explicit Writer(bool indent = false, bool escape_html = true) : indent_(indent), escape_html_(escape_html) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form; NaN and infinities fail the writer.
  void Double(double v);
  void Float(float v);
  // A string escaped by the house rules (HTML characters unless switched off,
  // U+2028/U+2029, invalid UTF-8).
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();
  // An already encoded value, validated and re-formatted to this writer's layout.
  void RawText(std::string_view json);
  void WriteValue(const Value& v);
  // Any supported type (json_record.h).
  template <class T>
  void Write(const T& v);

  // Records the first failure; later output is still produced but Finish fails.
  void Fail(Error e);
  bool ok() const { return !err_.has_value(); }
  // The text written so far, or the first failure.
  Result<std::string> Finish() &&;

  // A key known to need no escaping (record field names are checked at compile time).
  void KeyPlain(std::string_view name) {
    if (need_comma_) out_.push_back(',');
    if (indent_) newline();
    out_.push_back('"');
    out_.append(name);
    if (indent_) {
      out_.append("\": ", 3);
    } else {
      out_.append("\":", 2);
    }
    after_key_ = true;
  }

 private:
  void beforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (need_comma_) out_.push_back(',');
    if (indent_ && depth_ > 0) newline();
  }
  void newline();

  std::string out_;
  std::optional<Error> err_;
  int depth_ = 0;
  bool indent_;
  bool escape_html_;
  bool need_comma_ = false;  // a value was written at this level, the next needs a comma
  bool after_key_ = false;   // a key was written and awaits its value
};

// Reads JSON text that has already been checked for syntax (Decode does that first),
// one value at a time. Used by the typed decoder and by JsonDecode hooks.
class Parser {
 public:
  // The kind of the next value (whitespace skipped); Null at the end of input.
  Kind Peek();
  // Consumes a null when it is next; true if it did.
  bool SkipNull();
  Status ReadBool(bool& out);
  // Decodes escapes; invalid UTF-8 becomes U+FFFD.
  Status ReadString(std::string& out);
  Status ReadInt64(int64_t& out);
  Status ReadUint64(uint64_t& out);
  Status ReadDouble(double& out);
  Status ReadValue(Value& out);
  Status ReadRaw(Raw& out);
  // Skips the next value whatever it is.
  Status Skip();
  // The text of the next number without consuming it (empty when not a number).
  std::string_view PeekNumberText();

  // Consumes '['; then call NextElement before each element until it returns false.
  Status BeginArray();
  bool NextElement();
  // Consumes '{'; then NextMember gives each member's name until it returns false.
  // The name stays valid until the next call.
  Status BeginObject();
  bool NextMember(std::string_view& key);
  // After a false NextElement/NextMember: whether the container ended cleanly.
  Status Check() const;

  // "json: cannot unmarshal <next kind> into ... of type <type_name>", with the field
  // context filled in by the record being decoded.
  Error TypeError(std::string_view type_name);
  bool strict() const { return strict_; }

  // Internal interface of the typed decoder (json_record.h): bool results with the
  // failure kept in the parser, so the success path carries no error objects.
  Parser(std::string_view text, bool strict) : p_(text.data()), end_(text.data() + text.size()), strict_(strict) {}
  bool readString(std::string& out);
  bool readValue(Value& out);
  bool readRaw(Raw& out);
  bool skip();
  bool readBool(bool& out);
  bool readSigned(int64_t& out, int64_t min, int64_t max, std::string_view type_name);
  bool readUnsigned(uint64_t& out, uint64_t max, std::string_view type_name);
  bool readDouble(double& out, std::string_view type_name);
  bool readFloat(float& out);
  bool beginArray(std::string_view type_name);
  bool beginObject(std::string_view type_name);
  bool typeMismatch(std::string type_name);
  bool unknownField(std::string_view key);
  bool fail(Error e);
  // Adds the field (and, innermost first, the record) to a pending type error.
  void addFieldContext(std::string_view record, std::string_view field);
  bool failed() const { return err_.has_value() || pending_; }
  Error takeError();
  // A value encoded as a JSON string whose content is itself the value (the string option).
  bool readQuotedInner(std::string& inner, std::string_view type_name);

 private:
  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  char cur() {
    skipWs();
    return p_ < end_ ? *p_ : '\0';
  }
  std::string_view numberToken();
  std::string kindText();

  const char* p_;
  const char* end_;
  bool strict_;
  std::optional<Error> err_;
  // A type error waiting for its field path: the record name is filled by the innermost record.
  bool pending_ = false;
  std::string pending_value_;
  std::string pending_type_;
  std::string pending_record_;
  std::vector<std::string_view> pending_path_;  // innermost first
  std::string key_scratch_;
};

// Parses a whole document.
Result<Value> Parse(std::string_view text);
// True when text is one well-formed JSON value (surrounding whitespace allowed).
bool Valid(std::string_view text);
// The syntax check behind Valid, with Go's error texts.
Status CheckSyntax(std::string_view text);
// text without insignificant whitespace, strings re-escaped by the house rules.
Result<std::string> Compact(std::string_view text);
// text compacted with object members sorted by name and unique (the last of a repeated
// name wins), strings re-escaped by the house rules and numbers exactly as written.
Result<std::string> CompactSorted(std::string_view text);
// text indented by two spaces per level, no final newline.
Result<std::string> Indent(std::string_view text);
// One reference token of a JSON pointer: "~" as "~0", then "/" as "~1".
std::string EscapePointerToken(std::string_view token);

// Escaping of one string by the house rules, appended with its quotes; with
// escape_html false, '<', '>' and '&' are kept as they are.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace zar::json

#include "base/json_record.h"  // IWYU pragma: export
