// Label runs through the engine beside the bare inference they stand on, in one run: a
// project of 200 JPEG pictures (640 x 480) with the tests' tiny 1000-class "mobilenet" (for 224 x 224 input)
// installed and a text index over the whole project. Timed: a bare loop that decodes
// each file, makes its classifier tensor and calls Infer; a first label run (every file
// classified and stored); a second run with nothing changed (freshness checks only).
// Goals: the first run within 1.2x of the bare loop, the second under 2% of the first.
// Printed as `row | label | zar | peer | ratio | goal |`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "media/codecs.h"
#include "vision/classes.h"
#include "vision/clip.h"
#include "vision/engine.h"
#include "vision/raster.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_labels_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A smooth picture with some detail, different for every seed, as a photo's JPEG is.
std::string photo(int seed) {
  media::Image img;
  img.Width = kWidth;
  img.Height = kHeight;
  img.Stride = int64_t(kWidth) * 4;
  img.Pix.resize(size_t(img.Stride) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = img.Pix.data() + size_t(y) * size_t(img.Stride) + size_t(x) * 4;
      p[0] = uint8_t((x / 3 + seed * 37) & 0xff);
      p[1] = uint8_t((y / 2 + seed * 11 + ((x * y) >> 9)) & 0xff);
      p[2] = uint8_t(((x + y) / 4 + seed * 53 + ((x ^ y) & 15)) & 0xff);
      p[3] = 255;
    }
  }
  auto jpeg = media::EncodeJPEG(img, 85);
  if (!jpeg) die("encode: " + jpeg.error().Message());
  return *jpeg;
}

}  // namespace

int main() {
  const base::Context bg = base::Context::Background();
  const std::string root = *base::MakeTempDir("zar-vectors-labels-bench-");
  const std::string models = base::Join(root, ".zevarizov/models/mobilenet");
  if (!base::MkdirAll(models)) die("project");
  auto net = base::ReadFileLimited(std::string(ZAR_VISION_NETS_DIR) + "/installable/mobilenet/model.onnx", 64 << 20);
  if (!net || !base::WriteFileAtomic(base::Join(models, "model.onnx"), *net)) die("the test classifier is not built");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(base::Join(root, "photos", "p" + std::to_string(1000 + i) + ".jpg"));
    if (!base::MkdirAll(base::Dir(paths.back())) || !base::WriteFileAtomic(paths.back(), photo(i))) die("write");
  }
  auto opened = app::Engine::Open(root);
  if (!opened) die("open: " + opened.error().Message());
  app::Engine& e = **opened;
  if (auto [totals, st] = e.Index().ScanVolumeWithOptions(bg, "home"); !st) die("scan: " + st.error().Message());
  app::ProjectVectors& v = e.Vectors();
  auto meta = v.CreateVectorIndex(bg, "", "all", "");
  if (!meta) die("create: " + meta.error().Message());

  // One warm-up inference, so that neither side pays for loading the model.
  std::shared_ptr<vision::Engine> eng = vision::For(e.core().Root);
  auto tensor = [](const embed::Image& img) {
    return vision::imageTensor(img, 224, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
  };
  {
    auto img = vision::DecodeRaster(paths[0]);
    if (!img || !eng->Infer(bg, models, tensor(*img))) die("warm-up");
  }

  const auto t0 = Clock::now();
  size_t ranked = 0;
  for (const std::string& p : paths) {
    auto img = vision::DecodeRaster(p);
    if (!img) die("decode: " + img.error().Message());
    auto values = eng->Infer(bg, models, tensor(*img));
    if (!values) die("infer: " + values.error().Message());
    ranked += vision::TopClasses(*values, app::imagenetClasses(), 3).size();
  }
  const auto t1 = Clock::now();
  if (ranked != size_t(kFiles) * 3) die("bare loop ranked too few");

  auto run = [&](const char* what) {
    if (!v.beginLabel(meta->ID)) die("slot");
    auto rows = v.runLabelVectors(bg, meta->ID, false);
    if (!rows) die(std::string(what) + ": " + rows.error().Message());
    if (rows->size() != size_t(kFiles)) die(std::string(what) + ": " + std::to_string(rows->size()) + " files");
  };
  const uint64_t before = eng->Exchanges();
  const auto t2 = Clock::now();
  run("first run");
  const auto t3 = Clock::now();
  const uint64_t firstInfers = eng->Exchanges() - before;
  run("second run");
  const auto t4 = Clock::now();
  if (eng->Exchanges() - before != firstInfers) die("the second run inferred");

  const double bare = seconds(t1 - t0), first = seconds(t3 - t2), second = seconds(t4 - t3);
  std::printf("row | first label run, %d JPEGs %dx%d, mobilenet (test net) | %.3f s | %.3f s (bare decode, tensor, "
              "Infer) | %.2fx | <= 1.2x |\n",
              kFiles, kWidth, kHeight, first, bare, first / bare);
  std::printf("row | second label run, nothing changed | %.3f s | %.3f s (first run) | %.2f%% | < 2%% |\n", second,
              first, second / first * 100);
  (void)e.Close();
  (void)vision::Release(root);
  (void)base::RemoveAll(root);
  return 0;
}
