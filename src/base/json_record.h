// Typed JSON: records declaring their fields once, the standard containers, and
// hooks for other types. Included by base/json.h; include that instead.
// Encode/Decode are pure functions of their arguments and safe to call from any thread.
//
// A record:
//   struct FileRec {
//     std::string Path;
//     int64_t Size = 0;
//     std::vector<std::string> Tags;
//     std::map<std::string, json::Raw> Extra;   // unknown members, kept on round trips
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("path", &FileRec::Path),
//                           json::Field("size", &FileRec::Size, json::OmitEmpty),
//                           json::Field("tags", &FileRec::Tags, json::NullIfEmpty),
//                           json::Extra(&FileRec::Extra));
//     }
//   };
// Members are written in declaration order; json::SortedFields(...) instead of
// json::Fields(...) writes known and Extra members merged in ascending byte order.
//
// Hooks for any other type, found by argument-dependent lookup (declare them in the
// type's namespace):
//   void JsonEncode(json::Writer& w, const T& v);      // write exactly one value
//   Status JsonDecode(json::Parser& p, T& v);           // read exactly one value
//   bool JsonIsEmpty(const T& v);                       // optional, for OmitEmpty
// A hook reads with p.ReadString/ReadInt64/...; when one of those fails, return its
// Status: the parser keeps the original error and adds the field it happened in.
// Reject an unexpected value with `return Fail(p.TypeError("TypeName"));`.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace zar::json {

// Field options, combined with |.
enum FieldOption : unsigned {
  OmitEmpty = 1,    // leave the member out when false, 0, "", null, or an empty container
  NullIfEmpty = 2,  // an empty vector or map writes null, as an absent list does
  AsString = 4,     // a number or bool written and read as a JSON string: "42"
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned options;
};

// One member of a record: its JSON name, the data member and options.
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned options = 0) {
  return {name, member, options};
}

template <class C>
struct ExtraDesc {
  std::map<std::string, Raw> C::*member;
};

// The record's catch-all for members no field matches; written back on encode.
template <class C>
constexpr ExtraDesc<C> Extra(std::map<std::string, Raw> C::*member) {
  return {member};
}

template <bool Sorted, class... F>
struct FieldList {
  static constexpr bool kSorted = Sorted;
  std::tuple<F...> items;
};

// Fields written in declaration order.
template <class... F>
constexpr FieldList<false, F...> Fields(F... f) {
  return {{f...}};
}
// Fields (and Extra members) written in ascending byte order of their names.
template <class... F>
constexpr FieldList<true, F...> SortedFields(F... f) {
  return {{f...}};
}

// Encodes v; compact unless opts.indent.
template <class T>
Result<std::string> Encode(const T& v, EncodeOptions opts = {});
// Indented text plus a final newline, as files and --json output are written.
template <class T>
Result<std::string> EncodeIndentedLine(const T& v);
// Decodes text into out. Syntax is checked first, so a syntax error is reported even
// when a type error comes earlier in the text.
template <class T>
Status Decode(std::string_view text, T& out, DecodeOptions opts = {});
// v as a generic Value.
template <class T>
Result<Value> ToValue(const T& v);
// A generic Value decoded into a typed out, by the same rules as Decode.
template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions opts = {});

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
concept HasEncodeHook = requires(Writer& w, const T& v) { JsonEncode(w, v); };
template <class T>
concept HasDecodeHook = requires(Parser& p, T& v) {
  { JsonDecode(p, v) } -> std::same_as<Status>;
};
template <class T>
concept HasEmptyHook = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class U>
struct IsUniquePtr<std::unique_ptr<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class F>
struct IsExtra : std::false_type {};
template <class C>
struct IsExtra<ExtraDesc<C>> : std::true_type {};

template <class T>
using FieldsOf = decltype(T::JsonFields());
template <class T>
inline constexpr size_t kTupleSize = std::tuple_size_v<decltype(FieldsOf<T>::items)>;

// The unqualified name of T, from the compiler's signature text.
template <class T>
constexpr std::string_view rawTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t start = p.find("T = ");
  if (start == std::string_view::npos) return "value";
  start += 4;
  size_t end = p.find_first_of(";]", start);
  std::string_view name = p.substr(start, end - start);
  std::string_view head = name.substr(0, name.find('<'));
  size_t colon = head.rfind("::");
  if (colon != std::string_view::npos) name = name.substr(colon + 2);
  return name;
}

template <class T>
constexpr std::string_view recordName() {
  if constexpr (requires { std::string_view(T::JsonName); }) {
    return T::JsonName;
  } else {
    return rawTypeName<T>();
  }
}

template <class T>
constexpr std::string_view intName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

// The type as error messages name it (Go's spelling: int64, []string, map[string]T).
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(intName<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "json.Value";
  } else if constexpr (std::is_same_v<T, Raw>) {
    return "json.Raw";
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return typeName<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value || IsHashMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return std::string(recordName<T>());
  } else {
    return std::string(rawTypeName<T>());
  }
}

constexpr bool plainKey(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compile-time layout of a record's field list: the named fields (Extra excluded),
// their tuple positions, their order by name, and where Extra sits.
template <size_t K>
struct RecordInfo {
  std::array<std::string_view, K> names{};
  std::array<size_t, K> index{};   // tuple position of the k-th named field
  std::array<size_t, K> sorted{};  // k values ordered by name
  int extra = -1;                  // tuple position of Extra, or -1
  int extras = 0;                  // how many Extra entries were declared
};

template <class T>
constexpr size_t namedCount() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... +
            (IsExtra<std::tuple_element_t<I, decltype(FieldsOf<T>::items)>>::value ? 0 : 1));
  }(std::make_index_sequence<kTupleSize<T>>{});
}

template <class T>
constexpr auto buildInfo() {
  constexpr size_t K = namedCount<T>();
  RecordInfo<K> info;
  constexpr auto fl = T::JsonFields();
  size_t k = 0;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<I>(fl.items);
          if constexpr (IsExtra<std::remove_cvref_t<decltype(f)>>::value) {
            info.extra = static_cast<int>(I);
            ++info.extras;
          } else {
            info.names[k] = f.name;
            info.index[k] = I;
            ++k;
          }
        }(),
        ...);
  }(std::make_index_sequence<kTupleSize<T>>{});
  for (size_t i = 0; i < K; ++i) info.sorted[i] = i;
  for (size_t i = 1; i < K; ++i) {
    for (size_t j = i; j > 0 && info.names[info.sorted[j]] < info.names[info.sorted[j - 1]]; --j) {
      std::swap(info.sorted[j], info.sorted[j - 1]);
    }
  }
  return info;
}

template <class T>
inline constexpr auto kInfo = buildInfo<T>();

template <class T>
void encodeValue(Writer& w, const T& v);
template <class T>
bool decodeValue(Parser& p, T& v);

}  // namespace detail
}  // namespace zar::json

// The encoder and the decoder of typed values, in the json::detail namespace.
#include "base/json_record_encode.h"  // IWYU pragma: export
#include "base/json_record_decode.h"  // IWYU pragma: export

namespace zar::json {

template <class T>
void Writer::Write(const T& v) {
  detail::encodeValue(*this, v);
}

template <class T>
Result<std::string> Encode(const T& v, EncodeOptions opts) {
  Writer w(opts.indent, opts.escape_html);
  detail::encodeValue(w, v);
  return std::move(w).Finish();
}

template <class T>
Result<std::string> EncodeIndentedLine(const T& v) {
  auto text = Encode(v, EncodeOptions{.indent = true});
  if (text) text->push_back('\n');
  return text;
}

template <class T>
Status Decode(std::string_view text, T& out, DecodeOptions opts) {
  ZAR_CHECK(CheckSyntax(text));
  Parser p(text, opts.strict);
  if (!detail::decodeValue(p, out)) return Fail(p.takeError());
  return {};
}

template <class T>
Result<Value> ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    auto text = ZAR_TRY(Encode(v));
    return Parse(text);
  }
}

template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions opts) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  }
  Writer w;
  w.WriteValue(v);
  auto text = ZAR_TRY(std::move(w).Finish());
  return Decode(text, out, opts);
}

}  // namespace zar::json
