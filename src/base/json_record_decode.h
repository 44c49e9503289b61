// Typed JSON decoding: quoted values, record fields matched by name, and every supported type.
// A part of base/json_record.h, which includes it after the field descriptions and the
// record layout it uses; include base/json.h instead.
#pragma once

namespace zar::json::detail {

template <class T>
bool decodeQuoted(Parser& p, T& v) {
  if constexpr (IsOptional<T>::value) {
    if (p.SkipNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return decodeQuoted(p, *v);
  } else {
    static_assert(std::is_arithmetic_v<T>, "AsString applies to numbers and bools");
    if (p.SkipNull()) return true;
    std::string inner;
    if (!p.readQuotedInner(inner, typeName<T>())) return false;
    Parser sub(inner, false);
    if (!decodeValue(sub, v)) {
      return p.fail(Error("json: invalid use of the string option, trying to unmarshal " + base::Quote(inner) +
                          " into " + typeName<T>()));
    }
    return true;
  }
}

template <class T, size_t I>
bool decodeFieldAt(Parser& p, T& rec) {
  static constexpr auto f = std::get<I>(T::JsonFields().items);
  if constexpr ((f.options & AsString) != 0) {
    return decodeQuoted(p, rec.*(f.member));
  } else {
    return decodeValue(p, rec.*(f.member));
  }
}

template <size_t K>
int findField(const std::array<std::string_view, K>& names, std::string_view key, size_t hint) {
  // Members usually arrive in declaration order, so the one after the last match is tried first.
  if (hint < K && names[hint] == key) return static_cast<int>(hint);
  for (size_t i = 0; i < K; ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < K; ++i)
    if (equalFold(names[i], key)) return static_cast<int>(i);
  return -1;
}

template <class T>
bool decodeRecord(Parser& p, T& rec) {
  constexpr auto& info = kInfo<T>;
  constexpr size_t K = info.names.size();
  static constexpr auto decoders = []<size_t... J>(std::index_sequence<J...>) {
    return std::array<bool (*)(Parser&, T&), K>{&decodeFieldAt<T, kInfo<T>.index[J]>...};
  }(std::make_index_sequence<K>{});
  if (p.SkipNull()) return true;
  if (!p.beginObject(typeName<T>())) return false;
  std::map<std::string, Raw>* extra = nullptr;
  if constexpr (info.extra >= 0) {
    extra = &(rec.*(std::get<static_cast<size_t>(info.extra)>(T::JsonFields().items).member));
    extra->clear();
  }
  size_t hint = 0;
  std::string_view key;
  while (p.NextMember(key)) {
    int k = findField(info.names, key, hint);
    if (k >= 0) {
      hint = static_cast<size_t>(k) + 1;
      if (!decoders[k](p, rec)) {
        p.addFieldContext(recordName<T>(), info.names[k]);
        return false;
      }
    } else if (extra) {
      Raw& slot = (*extra)[std::string(key)];
      if (!p.readRaw(slot)) return false;
    } else if (p.strict()) {
      return p.unknownField(key);
    } else if (!p.skip()) {
      return false;
    }
  }
  return !p.failed();
}

template <class T>
bool decodeValue(Parser& p, T& v) {
  if constexpr (HasDecodeHook<T>) {
    Status st = JsonDecode(p, v);
    if (!st) {
      if (!p.failed()) p.fail(st.error());
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (p.SkipNull()) return true;
    return p.readBool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (p.SkipNull()) return true;
    int64_t x;
    if (!p.readSigned(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), intName<T>())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (p.SkipNull()) return true;
    uint64_t x;
    if (!p.readUnsigned(x, std::numeric_limits<T>::max(), intName<T>())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    if (p.SkipNull()) return true;
    return p.readFloat(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (p.SkipNull()) return true;
    double x;
    if (!p.readDouble(x, "float64")) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (p.SkipNull()) return true;
    return p.readString(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return p.readValue(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return p.readRaw(v);
  } else if constexpr (IsOptional<T>::value) {
    if (p.SkipNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return decodeValue(p, *v);
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (p.SkipNull()) {
      v.reset();
      return true;
    }
    using U = typename T::element_type;
    if (!v) {
      if constexpr (IsSharedPtr<T>::value) {
        v = std::make_shared<U>();
      } else {
        v = std::make_unique<U>();
      }
    }
    return decodeValue(p, *v);
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    if (p.SkipNull()) return true;
    if (!p.beginArray(typeName<T>())) return false;
    while (p.NextElement()) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        if (!decodeValue(p, b)) return false;
        v.push_back(b);
      } else {
        if (!decodeValue(p, v.emplace_back())) return false;
      }
    }
    return !p.failed();
  } else if constexpr (IsMap<T>::value || IsHashMap<T>::value) {
    v.clear();
    if (p.SkipNull()) return true;
    if (!p.beginObject(typeName<T>())) return false;
    std::string_view key;
    while (p.NextMember(key)) {
      auto [it, inserted] = v.try_emplace(std::string(key));
      if (!inserted) it->second = typename T::mapped_type{};  // a repeated key: the last one wins whole
      if (!decodeValue(p, it->second)) return false;
    }
    return !p.failed();
  } else if constexpr (Record<T>) {
    return decodeRecord(p, v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON decoding for this type: declare Status JsonDecode(json::Parser&, T&)");
    return false;
  }
}


}  // namespace zar::json::detail
