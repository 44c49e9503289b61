#include "plugins/hostapi/inputs.h"

#include <cmath>
#include <limits>

namespace zar::plugins::hostapi {

int64_t int64Field(const json::Value* obj, std::string_view name) {
  if (!obj || !obj->IsObject()) return 0;
  const json::Value* v = obj->Get(name);
  if (!v || !v->IsNumber()) return 0;
  if (auto exact = v->AsInt64()) return *exact;
  double d = std::trunc(v->AsDouble());
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> hashPageNumber(const json::Value* obj, std::string_view name, int64_t def, int64_t max) {
  const json::Value* v = obj && obj->IsObject() ? obj->Get(name) : nullptr;
  if (!v) return def;
  if (!v->IsNumber()) return std::nullopt;
  double d = v->AsDouble();
  if (!std::isfinite(d) || d < 0 || d > static_cast<double>(max) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace zar::plugins::hostapi
