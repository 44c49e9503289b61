#include "plugins/jobs/job_commit.h"

#include <cmath>

#include "base/unicode.h"

namespace zar::plugins::jobs {
namespace {

std::string trimmedString(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Get(key);
  if (!v || !v->IsString()) return {};
  return std::string(base::TrimUnicodeSpace(v->AsString()));
}

// Every number becomes the double it reads as, so 1 and 1.0 write the same text and
// an integer too large for a double is keyed as the double it rounds to.
json::Value asDoubles(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Number:
      return json::Value(v.AsDouble());
    case json::Kind::Array: {
      json::Value out = json::Value::MakeArray();
      for (const json::Value& e : v.Elements()) out.Push(asDoubles(e));
      return out;
    }
    case json::Kind::Object: {
      json::Value out = json::Value::MakeObject();
      for (const auto& [k, e] : v.Members()) out.Set(k, asDoubles(e));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::optional<JobCommitSpec> parseJobCommitSpec(std::string_view params) {
  if (params.empty()) return std::nullopt;
  Result<json::Value> doc = json::Parse(params);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const json::Value* commit = doc->Get("commit");
  if (!commit || !commit->IsObject()) return std::nullopt;

  JobCommitSpec spec;
  spec.Overwrite = trimmedString(*commit, "overwrite");
  if (spec.Overwrite.empty()) spec.Overwrite = "never";
  if (const json::Value* fp = commit->Get("fingerprint"); fp && fp->IsObject()) {
    spec.Fingerprint.SourceSHA256 = trimmedString(*fp, "source_sha256");
    spec.Fingerprint.ProcessorID = trimmedString(*fp, "processor_id");
    spec.Fingerprint.ProcessorVersion = trimmedString(*fp, "processor_version");
    if (const json::Value* p = fp->Get("parameters"); p && p->IsObject()) spec.Fingerprint.Parameters = *p;
  }
  if (const json::Value* list = commit->Get("artifacts"); list && list->IsArray()) {
    for (const json::Value& a : list->Elements()) {
      if (!a.IsObject()) continue;
      JobArtifactSpec art;
      art.Path = trimmedString(a, "path");
      if (const json::Value* u = a.Get("unit_index"); u && u->IsNumber()) {
        double d = std::trunc(u->AsDouble());
        // A unit index beyond any real unit count names no unit; clamping keeps the
        // conversion defined.
        if (d > 1e15) d = 1e15;
        if (d < -1e15) d = -1e15;
        art.UnitIndex = static_cast<int64_t>(d);
      }
      spec.Artifacts.push_back(std::move(art));
    }
  }
  if (spec.Artifacts.empty()) return std::nullopt;
  return spec;
}

void writeFingerprint(json::Writer& w, const JobFingerprint& fp, bool numbers_as_doubles) {
  w.BeginObject();
  w.Key("source_sha256");
  w.String(fp.SourceSHA256);
  w.Key("processor_id");
  w.String(fp.ProcessorID);
  w.Key("processor_version");
  w.String(fp.ProcessorVersion);
  if (fp.Parameters && fp.Parameters->IsObject() && fp.Parameters->Size() > 0) {
    w.Key("parameters");
    w.WriteValue(numbers_as_doubles ? asDoubles(*fp.Parameters) : *fp.Parameters);
  }
  w.EndObject();
}

std::string fingerprintKey(const JobFingerprint& fp) {
  if (fp.SourceSHA256.empty() && fp.ProcessorID.empty()) return {};
  json::Writer w;
  writeFingerprint(w, fp, true);
  Result<std::string> text = std::move(w).Finish();
  // Only a non-finite number could fail, and decoded JSON holds none.
  return text ? *text : std::string();
}

}  // namespace zar::plugins::jobs
