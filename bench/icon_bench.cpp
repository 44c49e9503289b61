// The plugin icon check beside the SVG module's test drawing alone, on one icon of
// just under 64 KiB (a 128-cell grid of paths in groups, with a style element, made at
// start): each of 1,000 iterations runs ValidatePluginIcon and then draws the same
// bytes at 128 by 128, so both sides share the machine's moment. The counters give
// each side's microseconds per call and the check's time over the drawing's (just
// above 1: the rules add little to the drawing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "convert/markup.h"
#include "plugincontract/icon/icon.h"

using Clock = std::chrono::steady_clock;

namespace {

using namespace zar;

std::string bigIcon() {
  std::string body;
  int cell = 0;
  const std::string head =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128" width="128" height="128">)"
      R"(<style>.a{fill:#3a7bd5}.b{fill:#d53a7b;stroke:#222;stroke-width:0.2}</style>)";
  const std::string tail = "</svg>";
  for (;;) {
    std::string group = "<g transform=\"translate(" + std::to_string(cell % 16 * 8) + " " +
                        std::to_string(cell / 16 % 16 * 8) + ")\">";
    for (int k = 0; k < 8; ++k) {
      group += "<path class=\"" + std::string(k % 2 ? "b" : "a") + "\" d=\"M" + std::to_string(k) + " 0l1 " +
               std::to_string(k % 7 + 1) + "h1z\"/>";
    }
    group += "</g>";
    if (head.size() + body.size() + group.size() + tail.size() > plugincontract::icon::kMaxIconBytes) break;
    body += group;
    ++cell;
  }
  std::string icon = head + body + tail;
  // A comment fills the rest, so the icon is as large as one may be.
  const size_t room = plugincontract::icon::kMaxIconBytes - icon.size();
  if (room >= 7) icon.insert(icon.size() - tail.size(), "<!--" + std::string(room - 7, ' ') + "-->");
  return icon;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_IconCheckBesideTestDrawing(benchmark::State& state) {
  const std::string icon = bigIcon();
  if (Status st = plugincontract::icon::ValidatePluginIcon(icon); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  double check_us = 0, draw_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Status checked = plugincontract::icon::ValidatePluginIcon(icon);
    auto t1 = Clock::now();
    Status drawn = convert::DrawSVG(icon, plugincontract::icon::kTestDrawingSize,
                                    plugincontract::icon::kTestDrawingSize);
    auto t2 = Clock::now();
    if (!checked || !drawn) state.SkipWithError("icon refused");
    check_us += us(t1 - t0);
    draw_us += us(t2 - t1);
  }
  const double n = double(state.iterations());
  state.counters["check_us"] = check_us / n;
  state.counters["drawing_us"] = draw_us / n;
  state.counters["check/drawing"] = check_us / draw_us;
  state.counters["icon_bytes"] = double(icon.size());
}
BENCHMARK(BM_IconCheckBesideTestDrawing)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

}  // namespace
