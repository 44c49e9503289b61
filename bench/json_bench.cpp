// Our JSON codec against nlohmann-json on the same documents: a listing of 10k file
// records (paths, sizes, times, nested objects and arrays, non-ASCII text), parsed and
// encoded both as a generic value and as typed records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace json = zar::json;

namespace {

struct Meta {
  std::string Mime;
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<std::string> Labels;
  std::map<std::string, std::string> Props;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("mime", &Meta::Mime), json::Field("width", &Meta::Width),
                        json::Field("height", &Meta::Height), json::Field("labels", &Meta::Labels),
                        json::Field("props", &Meta::Props));
  }
};

struct FileRec {
  std::string Path;
  int64_t Size = 0;
  double Score = 0;
  std::string Modified;
  bool Dir = false;
  std::vector<std::string> Tags;
  std::vector<int64_t> Chunks;
  Meta Info;
  std::optional<std::string> Note;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &FileRec::Path), json::Field("size", &FileRec::Size),
                        json::Field("score", &FileRec::Score), json::Field("modified", &FileRec::Modified),
                        json::Field("dir", &FileRec::Dir), json::Field("tags", &FileRec::Tags),
                        json::Field("chunks", &FileRec::Chunks), json::Field("meta", &FileRec::Info),
                        json::Field("note", &FileRec::Note));
  }
};

struct Listing {
  std::string Root;
  int64_t Count = 0;
  std::vector<FileRec> Files;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("root", &Listing::Root), json::Field("count", &Listing::Count),
                        json::Field("files", &Listing::Files));
  }
};

// nlohmann's side of the same records.
void to_json(nlohmann::json& j, const Meta& m) {
  j = nlohmann::json{{"mime", m.Mime}, {"width", m.Width}, {"height", m.Height}, {"labels", m.Labels}, {"props", m.Props}};
}
void from_json(const nlohmann::json& j, Meta& m) {
  j.at("mime").get_to(m.Mime);
  j.at("width").get_to(m.Width);
  j.at("height").get_to(m.Height);
  j.at("labels").get_to(m.Labels);
  j.at("props").get_to(m.Props);
}
void to_json(nlohmann::json& j, const FileRec& f) {
  j = nlohmann::json{{"path", f.Path}, {"size", f.Size}, {"score", f.Score}, {"modified", f.Modified},
                     {"dir", f.Dir}, {"tags", f.Tags}, {"chunks", f.Chunks}, {"meta", f.Info}};
  j["note"] = f.Note ? nlohmann::json(*f.Note) : nlohmann::json(nullptr);
}
void from_json(const nlohmann::json& j, FileRec& f) {
  j.at("path").get_to(f.Path);
  j.at("size").get_to(f.Size);
  j.at("score").get_to(f.Score);
  j.at("modified").get_to(f.Modified);
  j.at("dir").get_to(f.Dir);
  j.at("tags").get_to(f.Tags);
  j.at("chunks").get_to(f.Chunks);
  j.at("meta").get_to(f.Info);
  const auto& n = j.at("note");
  if (n.is_null()) {
    f.Note.reset();
  } else {
    f.Note = n.get<std::string>();
  }
}
void to_json(nlohmann::json& j, const Listing& l) {
  j = nlohmann::json{{"root", l.Root}, {"count", l.Count}, {"files", l.Files}};
}
void from_json(const nlohmann::json& j, Listing& l) {
  j.at("root").get_to(l.Root);
  j.at("count").get_to(l.Count);
  j.at("files").get_to(l.Files);
}

Listing makeListing(int n) {
  const char* words[] = {"photos", "Dokumente", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "notes",
                         "r\xc3\xa9sum\xc3\xa9", "2024", "\xf0\x9f\x93\xb7 camera", "music", "work & play"};
  const char* mimes[] = {"image/jpeg", "text/markdown", "application/pdf", "video/mp4"};
  Listing l;
  l.Root = "/home/user/library";
  l.Count = n;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int i = 0; i < n; ++i) {
    FileRec f;
    f.Path = std::string(words[next() % 10]) + "/" + words[next() % 10] + "/file-" + std::to_string(i) + ".jpg";
    f.Size = static_cast<int64_t>(next() % 50'000'000);
    f.Score = static_cast<double>(next() % 100000) / 997.0;
    char t[40];
    std::snprintf(t, sizeof t, "2025-%02d-%02dT%02d:%02d:%02d.%03dZ", int(next() % 12 + 1), int(next() % 28 + 1),
                  int(next() % 24), int(next() % 60), int(next() % 60), int(next() % 1000));
    f.Modified = t;
    f.Dir = next() % 7 == 0;
    for (int k = 0, m = static_cast<int>(next() % 4); k < m; ++k) f.Tags.push_back(words[next() % 10]);
    for (int k = 0, m = static_cast<int>(next() % 6); k < m; ++k) f.Chunks.push_back(static_cast<int64_t>(next()));
    f.Info.Mime = mimes[next() % 4];
    f.Info.Width = static_cast<int64_t>(next() % 8000);
    f.Info.Height = static_cast<int64_t>(next() % 6000);
    f.Info.Labels = {words[next() % 10], "label \"quoted\"\n"};
    f.Info.Props = {{"camera", "X100"}, {"lens", words[next() % 10]}, {"iso", std::to_string(next() % 6400)}};
    if (next() % 3 == 0) f.Note = std::string("A note about ") + words[next() % 10] + " <draft>";
    l.Files.push_back(std::move(f));
  }
  return l;
}

const std::string& document() {
  static const std::string text = *json::Encode(makeListing(10'000));
  return text;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document().size()));
}

void BM_ParseValue_Zar(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state);
}

void BM_ParseValue_Nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state);
}

void BM_EncodeValue_Zar(benchmark::State& state) {
  json::Value v = *json::Parse(document());
  for (auto _ : state) {
    auto s = json::Encode(v);
    benchmark::DoNotOptimize(s);
  }
  setBytes(state);
}

void BM_EncodeValue_Nlohmann(benchmark::State& state) {
  auto v = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state);
}

void BM_DecodeRecord_Zar(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Listing l;
    auto st = json::Decode(text, l);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(l);
  }
  setBytes(state);
}

void BM_DecodeRecord_Nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Listing l = nlohmann::json::parse(text).get<Listing>();
    benchmark::DoNotOptimize(l);
  }
  setBytes(state);
}

void BM_EncodeRecord_Zar(benchmark::State& state) {
  Listing l;
  (void)json::Decode(document(), l);
  for (auto _ : state) {
    auto s = json::Encode(l);
    benchmark::DoNotOptimize(s);
  }
  setBytes(state);
}

void BM_EncodeRecord_Nlohmann(benchmark::State& state) {
  Listing l;
  (void)json::Decode(document(), l);
  for (auto _ : state) {
    auto s = nlohmann::json(l).dump();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state);
}

void BM_Valid_Zar(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::Valid(text));
  setBytes(state);
}

void BM_Valid_Nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(text));
  setBytes(state);
}

}  // namespace

BENCHMARK(BM_ParseValue_Zar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValue_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeValue_Zar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeValue_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecord_Zar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecord_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRecord_Zar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRecord_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Valid_Zar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Valid_Nlohmann)->Unit(benchmark::kMillisecond);
