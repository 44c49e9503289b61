#include "crdt/native.h"

#include "base/ids.h"
#include "wasm/streams.h"

namespace zar::crdt {

namespace {

response okResponse() {
  response r;
  r.ok = true;
  return r;
}

response failure(std::string text) {
  response r;
  r.error = std::move(text);
  return r;
}

response fromStatus(const Status& s) { return s ? okResponse() : failure(s.error().Message()); }

}  // namespace

response NativeModule::Handle(const request& req) {
  const std::string& op = req.op;
  if (op == "ping") return okResponse();
  if (op == "create" || op == "load") {
    if (req.id.empty()) return failure("bad document id");
    auto actor = doc::ParseActor(req.actor);
    if (!actor) return failure("bad actor id");
    auto it = docs_.find(req.id);
    if (op == "create") {
      // A held document is kept: its splices are not thrown away by a second open.
      if (it == docs_.end()) docs_.emplace(req.id, doc::Document(*actor));
      return okResponse();
    }
    if (req.bin.empty()) return failure("missing bin");
    auto bytes = base::Base64Decode(req.bin);
    if (!bytes) return failure("bad document");
    doc::Document loaded(*actor);
    if (auto s = loaded.LoadSaved(*bytes); !s) return failure(s.error().Message());
    if (it == docs_.end()) {
      docs_.emplace(req.id, std::move(loaded));
      return okResponse();
    }
    // A reopen merges, so splices held in memory survive it.
    if (auto s = it->second.Merge(loaded); !s) return failure(s.error().Message());
    it->second.SetActor(*actor);
    return okResponse();
  }
  if (op == "drop") {
    docs_.erase(req.id);
    std::erase_if(states_, [&](const auto& kv) { return kv.first.first == req.id; });
    return okResponse();
  }
  auto it = docs_.find(req.id);
  if (op != "ping" && it == docs_.end()) {
    static const char* const known[] = {"import_json", "put", "splice_text", "splice_text_batch", "clone",
                                        "merge", "save", "export_json", "generate_sync", "receive_sync"};
    for (const char* k : known) {
      if (op == k) return failure("unknown document");
    }
    return failure("unknown op");
  }
  doc::Document& d = it->second;
  if (op == "import_json") {
    if (req.json.Empty()) return failure("missing json");
    auto s = d.ImportJson(req.json.Text(), req.text);
    return fromStatus(s);
  }
  if (op == "put") {
    if (req.value.Empty()) return failure("missing value");
    return fromStatus(d.Put(req.key, req.value.Text()));
  }
  if (op == "splice_text") {
    int64_t index = req.index.value_or(0);
    int64_t del = req.del.value_or(0);
    if (index < 0 || del < 0) return failure("index out of range");
    return fromStatus(d.SpliceText(req.key, static_cast<size_t>(index), static_cast<size_t>(del), req.insert));
  }
  if (op == "splice_text_batch") {
    for (const Splice& sp : req.ops) {
      if (sp.index < 0 || sp.del < 0) return failure("index out of range");
      auto s = d.SpliceText(req.key, static_cast<size_t>(sp.index), static_cast<size_t>(sp.del), sp.insert);
      if (!s) return failure(s.error().Message());
    }
    return okResponse();
  }
  if (op == "clone") {
    if (req.dest.empty()) return failure("bad document id");
    auto actor = doc::ParseActor(req.actor);
    if (!actor) return failure("bad actor id");
    doc::Document copy = d.Clone(*actor);
    docs_.insert_or_assign(req.dest, std::move(copy));
    return okResponse();
  }
  if (op == "merge") {
    if (req.other == req.id) return failure("merge into self");
    auto o = docs_.find(req.other);
    if (o == docs_.end()) return failure("unknown other document");
    return fromStatus(d.Merge(o->second));
  }
  if (op == "save") {
    response r = okResponse();
    r.bin = base::Base64Encode(d.Save());
    return r;
  }
  if (op == "export_json") {
    response r = okResponse();
    r.json = json::Raw(d.ExportJson());
    r.heads = d.Heads();
    return r;
  }
  if (op == "generate_sync" || op == "receive_sync") {
    if (req.peer.empty()) return failure("bad peer id");
    doc::SyncState& st = states_[{req.id, req.peer}];
    if (op == "generate_sync") {
      response r = okResponse();
      if (auto msg = d.GenerateSync(st)) r.sync = base::Base64Encode(*msg);
      return r;
    }
    if (req.sync.empty()) return failure("missing data");
    auto bytes = base::Base64Decode(req.sync);
    if (!bytes) return failure("bad sync message");
    return fromStatus(d.ReceiveSync(st, *bytes));
  }
  return failure("unknown op");
}

Result<std::string> NativeModule::Answer(std::string_view frames) {
  wasm::BytesInput in{std::string(frames)};
  StringOutput out;
  for (;;) {
    auto req = ReadRequestFrame(in);
    if (!req) return Fail(req.error());
    if (!*req) break;
    ZAR_CHECK(WriteResponseFrame(out, Handle(**req)));
  }
  return std::move(out.out);
}

}  // namespace zar::crdt
