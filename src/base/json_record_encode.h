// Typed JSON encoding: empty tests for OmitEmpty, quoted values, records and every supported type.
// A part of base/json_record.h, which includes it after the field descriptions and the
// record layout it uses; include base/json.h instead.
#pragma once

namespace zar::json::detail {

template <class T>
bool isEmpty(const T& v) {
  if constexpr (HasEmptyHook<T>) {
    return JsonIsEmpty(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return v == nullptr;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || IsHashMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.Empty();
  } else {
    return false;  // records and hook types without JsonIsEmpty are never empty
  }
}

template <class T>
void encodeQuoted(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      encodeQuoted(w, *v);
    }
  } else {
    static_assert(std::is_arithmetic_v<T>, "AsString applies to numbers and bools");
    Writer inner;
    encodeValue(inner, v);
    auto text = std::move(inner).Finish();
    if (!text) {
      w.Fail(text.error());
      w.Null();
      return;
    }
    w.String(*text);
  }
}

template <class T, size_t I>
void encodeFieldAt(Writer& w, const T& rec) {
  static constexpr auto f = std::get<I>(T::JsonFields().items);
  const auto& m = rec.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr ((f.options & OmitEmpty) != 0) {
    if (isEmpty(m)) return;
  }
  if constexpr (plainKey(f.name)) {
    w.KeyPlain(f.name);
  } else {
    w.Key(f.name);
  }
  if constexpr ((f.options & AsString) != 0) {
    encodeQuoted(w, m);
  } else if constexpr ((f.options & NullIfEmpty) != 0) {
    static_assert(IsVector<M>::value || IsMap<M>::value || IsHashMap<M>::value,
                  "NullIfEmpty applies to vectors and maps");
    if (m.empty()) {
      w.Null();
    } else {
      encodeValue(w, m);
    }
  } else {
    encodeValue(w, m);
  }
}

template <class T>
void encodeRecord(Writer& w, const T& rec) {
  constexpr auto& info = kInfo<T>;
  constexpr size_t K = info.names.size();
  static_assert(info.extras <= 1, "a record declares Extra at most once");
  static constexpr auto encoders = []<size_t... J>(std::index_sequence<J...>) {
    return std::array<void (*)(Writer&, const T&), K>{&encodeFieldAt<T, kInfo<T>.index[J]>...};
  }(std::make_index_sequence<K>{});
  w.BeginObject();
  const std::map<std::string, Raw>* extra = nullptr;
  if constexpr (info.extra >= 0) {
    extra = &(rec.*(std::get<static_cast<size_t>(info.extra)>(T::JsonFields().items).member));
  }
  auto known = [&](std::string_view name) {
    for (std::string_view n : info.names)
      if (n == name) return true;
    return false;
  };
  if constexpr (FieldsOf<T>::kSorted) {
    auto it = extra ? extra->begin() : std::map<std::string, Raw>::const_iterator{};
    auto end = extra ? extra->end() : it;
    for (size_t k : info.sorted) {
      for (; it != end && std::string_view(it->first) <= info.names[k]; ++it) {
        if (it->first == info.names[k]) continue;  // the typed field wins
        w.Key(it->first);
        w.RawText(it->second.Text());
      }
      encoders[k](w, rec);
    }
    for (; it != end; ++it) {
      w.Key(it->first);
      w.RawText(it->second.Text());
    }
  } else {
    for (auto* enc : encoders) enc(w, rec);
    if (extra) {
      for (const auto& [name, raw] : *extra) {
        if (known(name)) continue;
        w.Key(name);
        w.RawText(raw.Text());
      }
    }
  }
  w.EndObject();
}

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (HasEncodeHook<T>) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawText(v.Text());
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (v) {
      encodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) encodeValue(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      encodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (IsHashMap<T>::value) {
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (auto* e : entries) {
      w.Key(e->first);
      encodeValue(w, e->second);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON encoding for this type: declare JsonEncode(json::Writer&, const T&)");
  }
}


}  // namespace zar::json::detail
