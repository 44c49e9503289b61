// Numbers compared by value whatever their form: a 64-bit integer, a float, or JSON
// decimal text of any size, so 1, 1.0 and "1e0" are one number and "1e400" is larger
// than every float. Internal to the validator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::jsonschema {

// An exact decimal: (neg ? -1 : 1) * digits * 10^exp, digits without leading or
// trailing zeros; zero has no digits and is never negative.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return exp >= 0; }
};

// A decimal from JSON number text; nullopt when the text is not a number.
std::optional<Decimal> ParseDecimal(std::string_view text);

// One number of a document, viewed without copying.
struct Number {
  enum class Kind : uint8_t { Int, Float, Text } kind = Kind::Int;
  int64_t i = 0;
  double f = 0;
  const std::string* text = nullptr;
};

// The number held by d, or nullopt when d holds no number (or unreadable number text).
std::optional<Number> NumberOf(const Document& d);

// Exact decimal form of n; a non-finite float has none.
std::optional<Decimal> ToDecimal(const Number& n);

// -1, 0 or 1 as a compares with b by value.
int Compare(const Number& a, const Number& b);

// True when n is a whole number.
bool IsInteger(const Number& n);

// True when value is an integer multiple of divisor (divisor > 0).
bool IsMultipleOf(const Number& value, const Number& divisor);

// The value as a count for length and size keywords: nullopt unless a non-negative
// integer; counts beyond 64 bits saturate.
std::optional<uint64_t> CountOf(const Number& n);

}  // namespace zar::plugincontract::jsonschema
