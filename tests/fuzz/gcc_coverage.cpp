// Coverage feedback for libFuzzer from GCC. GCC instruments with
// -fsanitize-coverage=trace-pc only, which current libFuzzer refuses; the link maps
// those calls (--wrap=__sanitizer_cov_trace_pc) to this hook, which counts each call
// site in an 8-bit counter table libFuzzer reads as inline counters.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = 1 << 16;
alignas(64) uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  c = static_cast<uint8_t>(c + 1);
}
