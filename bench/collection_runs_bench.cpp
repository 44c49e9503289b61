// Collection runs against the loopback HTTPS server of the run tests, reached as
// feeds.test through the client's test seam: one collection of 20 rss sources, each a
// feed of 10,000 items just under the 5 MiB bound, with a json snapshot and a gzip
// change log. The first run adds everything; the second one runs after 1 % of every
// feed's items changed their titles. Then the change-log append alone: 100 changes onto
// a 10 MiB ".gz" log, beside `zcat log.gz | cat - new.jsonl | gzip > out.gz` of the
// same text, alternating in every round. Goal: the append costs at most 1.5 times the
// pipeline. The last lines are rows: label, zar's median, the peer's median, their
// ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/tempdir.h"
#include "../tests/zizozaz/collection_peer.h"
#include "base/context.h"
#include "base/hash.h"
#include "zizozaz/run.h"
#include "zizozaz/store.h"
#include "measure.h"

namespace {

using namespace zar;
using bench::median;
using bench::must;
using bench::msSince;
using bench::timed;

constexpr int kSources = 20;
constexpr int kItems = 10000;
constexpr int kRounds = 5;

// A feed of kItems items; items whose number is a multiple of 100 carry the edition's
// title, so editions differ in 1 % of their items.
std::string feed(int source, int edition) {
  std::string out = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>Feed " + std::to_string(source) +
                    "</title><link>https://feeds.test/</link><description>bench</description>\n";
  const std::string words(360, 'w');
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    const std::string title = i % 100 == 0 ? "Edition " + std::to_string(edition) + " item " + n : "Item " + n;
    out += "<item><title>" + title + "</title><link>https://feeds.test/" + std::to_string(source) + "/" + n +
           "</link><guid>g-" + n + "</guid><description>" + words + "</description></item>\n";
  }
  out += "</channel></rss>\n";
  return out;
}

}  // namespace

int main() {
  zizozaz::testpeer::CollectionPeer peer;
  must(peer.ok(), "the collection server did not start");
  zar::testing::TempDir root;

  std::string def = R"({"schema":"zar.grab/v1","name":"Bench","sources":[)";
  for (int s = 0; s < kSources; ++s) {
    const std::string id = "s" + std::to_string(s);
    def += std::string(s ? "," : "") + R"({"id":")" + id + R"(","url":"https://feeds.test/)" + id +
           R"(.xml","type":"rss","output":{"path":"feeds/)" + id + R"(.json","format":"json","changes":"feeds/)" + id +
           R"(.changes.jsonl.gz"}})";
    const std::string body = feed(s, 1);
    must(body.size() <= size_t{5} << 20, "feed within 5 MiB");
    peer.Serve(id + ".xml", body);
  }
  def += "]}";
  root.Write("bench.zizozaz", def);

  auto runOnce = [&](const char* want_status) {
    auto [run, st] = zizozaz::RunCollection(base::Context::Background(), root.Path(), "bench.zizozaz");
    must(st.has_value() && run.Status == "complete", "run");
    for (const auto& s : run.Sources) must(s.Status == std::string(want_status), "source status");
    return run;
  };
  const double first = timed([&] { runOnce("complete"); });
  for (int s = 0; s < kSources; ++s) peer.Serve("s" + std::to_string(s) + ".xml", feed(s, 2));
  zizozaz::RunResult second_run;
  const double second = timed([&] { second_run = runOnce("complete"); });
  must(second_run.Sources[0].Changed == kItems / 100, "1 % changed");
  printf("row | first run, %d sources of %d items (all added) | %.0f ms | - | - | - |\n", kSources, kItems, first);
  printf("row | second run, 1 %% of items changed | %.0f ms | - | - | - |\n", second);

  // The append alone, beside the gzip pipeline over the same text.
  std::string log;
  zizozaz::Change c{"news", "added", {}, "2026-10-27T02:09:32.5Z"};
  for (int i = 0; log.size() < size_t{10} << 20; ++i) {
    c.Record.ID = "https://feeds.test/item/" + std::to_string(i);
    c.Record.Title = "Item " + std::to_string(i) + " of the bench log";
    c.Record.Digest = base::Sha256Hex(c.Record.ID);
    std::string line = *json::Encode(c) + "\n";
    if (log.size() + line.size() > (size_t{10} << 20) - (64 << 10)) break;
    log += line;
  }
  std::vector<zizozaz::Change> changes;
  std::string fresh;
  for (int i = 0; i < 100; ++i) {
    c.Record.ID = "https://feeds.test/new/" + std::to_string(i);
    c.Record.Digest = base::Sha256Hex(c.Record.ID);
    changes.push_back(c);
    fresh += *json::Encode(c) + "\n";
  }
  const std::string gz = *zizozaz::gzipBytes(log);
  root.Write("new.jsonl", fresh);
  std::vector<double> ours, pipeline;
  const std::string command = "cd " + root.Path() + " && zcat log.gz | cat - new.jsonl | gzip > out.gz";
  for (int r = 0; r < kRounds + 1; ++r) {
    root.Write("logs/news.jsonl.gz", gz);
    root.Write("log.gz", gz);
    const double a = timed([&] { must(zizozaz::AppendChangeLog(root.Path(), "logs/news.jsonl.gz", changes).has_value(), "append"); });
    const double b = timed([&] { must(std::system(command.c_str()) == 0, "pipeline"); });
    if (r == 0) continue;  // warm-up
    ours.push_back(a);
    pipeline.push_back(b);
  }
  const double zar_ms = median(ours), peer_ms = median(pipeline);
  printf("medians of %d rounds\n", kRounds);
  printf("row | 100 changes appended to a 10 MiB .gz change log vs zcat | cat | gzip | %.1f ms | %.1f ms | %.2fx | 1.5x |\n",
         zar_ms, peer_ms, zar_ms / peer_ms);
  return 0;
}
