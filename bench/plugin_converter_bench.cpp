// A plugin converter whose guest returns its input unchanged, over 100 files, beside a
// plain copy of the same files (read whole, written through a temporary file and a
// rename, as the engine writes a converted file) in the same run. Output blobs travel
// base64-encoded in one worker frame header of at most 1 MiB, so the echo runs over
// files of 512 KiB; a second converter takes 1 MiB files in and answers their length,
// which separates carrying the input from carrying the output.
// Prints `row | label | zar | peer | ratio | - |` and the per-file overheads.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_release.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "plugins/contrib/converters.h"
#include "plugins/host/host.h"

namespace pl = zar::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 100;
constexpr std::string_view kID = "demo.convbench";
using zar::bench::need;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

zar::plugins::AnyMap extensions(std::vector<std::string> exts) {
  zar::json::Value::Array list;
  for (auto& e : exts) list.emplace_back(std::move(e));
  return {{"extensions", zar::json::Value::MakeArray(std::move(list))}};
}

std::vector<zar::files::Record> writeFiles(const std::string& root, const std::string& ext, size_t bytes) {
  std::vector<zar::files::Record> out;
  std::string data(bytes, 'x');
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ext;
    data[0] = static_cast<char>('a' + i % 26);
    need(bool(zar::base::WriteFileAtomic(root + "/files/" + name, data)), "write");
    zar::files::Record r;
    r.Volume = "home";
    r.Path = "@home/files/" + name;
    r.Name = name;
    r.Extension = ext;
    r.Size = static_cast<int64_t>(bytes);
    r.Modified = zar::base::Time::FromUnix(1781000000);
    out.push_back(std::move(r));
  }
  return out;
}

// The peer: every file read whole and written again beside it.
double copyAll(const std::string& root, const std::vector<zar::files::Record>& files) {
  auto t0 = Clock::now();
  for (const auto& r : files) {
    auto bytes = zar::base::ReadFileLimited(root + "/files/" + r.Name, 1 << 24);
    need(bool(bytes), "read");
    need(bool(zar::base::WriteFileAtomic(root + "/out/" + r.Name + ".copy", *bytes)), "copy");
  }
  return ms(Clock::now() - t0);
}

double convertAll(pl::Host* host, const pl::contrib::ConverterContribution& hop,
                  const std::vector<zar::files::Record>& files, bool echo) {
  const zar::base::Context ctx = zar::base::Context::Background();
  auto t0 = Clock::now();
  for (const auto& r : files) {
    auto out = pl::contrib::InvokeConverterOutput(host, ctx, hop, r);
    if (!out) fprintf(stderr, "%s\n", out.error().Message().c_str());
    need(bool(out) && (!echo || out->Bytes.size() == static_cast<size_t>(r.Size)), "convert");
  }
  return ms(Clock::now() - t0);
}

}  // namespace

int main() {
  if (!getenv("ZAR_WORKER_EXE")) setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto made = zar::base::MakeTempDir("zar-converter-bench-");
  need(bool(made), "temp dir");
  std::string root = *made;
  need(bool(zar::base::MkdirAll(root + "/.zevarizov")), "project");
  need(bool(zar::base::MkdirAll(root + "/files")), "mkdir");
  need(bool(zar::base::MkdirAll(root + "/out")), "mkdir");
  auto half = writeFiles(root, ".txt", 512 * 1024);
  auto whole = writeFiles(root, ".md", 1024 * 1024);
  zar::bench::installRelease(
      root, kID, zar::bench::guest("fileops"),
      "\n[[contributions.converters]]\nid = \"echo\"\nentrypoint = \"echo\"\nsource_format = \"txt\"\n"
      "destination_format = \"rev\"\n"
      "\n[[contributions.converters]]\nid = \"size\"\nentrypoint = \"size\"\nsource_format = \"md\"\n"
      "destination_format = \"len\"\n"
      "\n[[requests]]\ncapability = \"project.files.read-selected\"\n",
      {{"project.files.read-selected", extensions({".txt", ".md"})},
       {"project.files.create-output", extensions({".rev", ".len"})}});
  auto host = pl::Host::Load(root);
  need(bool(host), "Host::Load");
  auto echo = pl::contrib::ResolvePluginConverterHop(host->get(), "a.txt", "b.rev");
  auto size = pl::contrib::ResolvePluginConverterHop(host->get(), "a.md", "b.len");
  need(bool(echo) && bool(size), "hops");
  // Warm: the worker started and the module loaded before anything is timed.
  need(bool(pl::contrib::InvokeConverterOutput(host->get(), zar::base::Context::Background(), *echo, half[0])),
       "warm");

  double copy_half = copyAll(root, half);
  double conv_half = convertAll(host->get(), *echo, half, true);
  double copy_whole = copyAll(root, whole);
  double conv_whole = convertAll(host->get(), *size, whole, false);

  printf("row | plugin converter echoing %d files of 512 KiB vs copying them | %.0f ms | %.0f ms | %.2fx | - |\n",
         kFiles, conv_half, copy_half, conv_half / copy_half);
  printf("row | plugin converter taking %d files of 1 MiB in (length out) vs copying them | %.0f ms | %.0f ms | "
         "%.2fx | - |\n",
         kFiles, conv_whole, copy_whole, conv_whole / copy_whole);
  printf("per file: echo call %.2f ms beside a copy of %.2f ms (overhead %.2f ms for 512 KiB in and out); "
         "1 MiB in %.2f ms beside a copy of %.2f ms (overhead %.2f ms)\n",
         conv_half / kFiles, copy_half / kFiles, (conv_half - copy_half) / kFiles, conv_whole / kFiles,
         copy_whole / kFiles, (conv_whole - copy_whole) / kFiles);
  (*host)->stopRuntime(kID);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
