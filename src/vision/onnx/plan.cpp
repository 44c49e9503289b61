#include "vision/onnx/plan.h"

#include <deque>
#include <set>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

// Nodes whose inputs are all fixed are run while planning when they are this small.
constexpr int64_t kFoldElems = int64_t{1} << 16;

// A node's failure, named once: kernels already start their messages with the operator.
Status nodeFail(const Node& n, const Status& st) {
  if (st.msg.rfind(n.op + ":", 0) == 0) {
    if (n.name.empty()) return st;
    return Fail(n.label(), st.msg.substr(n.op.size()));
  }
  return Fail(n.label(), ": ", st.msg);
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

Status checkFeed(const ValueInfo& v, const Meta& feed) {
  if (v.type != 0 && v.type != static_cast<int32_t>(feed.type)) {
    return Fail("input ", v.name, " is ", TypeName(feed.type), ", the model wants ", TypeName(v.type));
  }
  if (!v.hasShape) return Ok();
  bool fits = v.dims.size() == feed.dims.size();
  for (size_t i = 0; fits && i < v.dims.size(); ++i) fits = v.dims[i] <= 0 || v.dims[i] == feed.dims[i];
  if (!fits) return Fail("input ", v.name, " of ", DimsText(feed.dims), " does not fit ", DimsText(v.dims));
  return Ok();
}

uint64_t bytesOf(const Meta& m) {
  int64_t n = 0;
  if (!Count(m.dims, &n)) return 0;
  return static_cast<uint64_t>(n) * ElemSize(m.type);
}

// How many steps read each result (a result asked for counts as two readers, so it is
// never folded away) and the last step that reads it.
struct Readers {
  std::vector<int> count, step;
};
Readers readersOf(const Plan& p) {
  Readers r{std::vector<int>(p.slots.size(), 0), std::vector<int>(p.slots.size(), -1)};
  for (size_t k = 0; k < p.steps.size(); ++k) {
    for (int s : p.steps[k].in) {
      if (s < 0) continue;
      ++r.count[static_cast<size_t>(s)];
      r.step[static_cast<size_t>(s)] = static_cast<int>(k);
    }
  }
  for (int s : p.outputs) r.count[static_cast<size_t>(s)] += 2;
  return r;
}

// Drops the steps folded into others, keeping the order of the rest.
void dropGone(Plan* p, const std::vector<bool>& gone) {
  size_t kept = 0;
  for (size_t k = 0; k < p->steps.size(); ++k) {
    if (gone[k]) continue;
    if (kept != k) p->steps[kept] = std::move(p->steps[k]);
    ++kept;
  }
  p->steps.resize(kept);
}

// A Clip or Relu that is the only reader of a result whose kernel can clamp as it
// writes is folded into that step: the same bounds on the same values, without a pass
// over memory of its own. Results asked for, or read by anything else, stay apart.
void fuseClamps(const Model& m, Plan* p) {
  const auto [readers, readerStep] = readersOf(*p);
  std::vector<bool> gone(p->steps.size(), false);
  for (Step& st : p->steps) {
    const OpDef* op = FindOp(m.nodes[st.node].op);
    if (!op->runClamped || st.out.size() != 1 || st.out[0] < 0) continue;
    const size_t s = static_cast<size_t>(st.out[0]);
    if (readers[s] != 1) continue;
    const size_t j = static_cast<size_t>(readerStep[s]);
    const Step& next = p->steps[j];
    if (next.in.empty() || next.in[0] != st.out[0] || next.out.size() != 1 || next.out[0] < 0) continue;
    std::vector<const Meta*> in;
    for (int i : next.in) in.push_back(i >= 0 ? &p->slots[static_cast<size_t>(i)] : nullptr);
    Clamp c;
    if (!FixedClamp(m.nodes[next.node], m.opset, in, &c)) continue;
    if (p->slots[static_cast<size_t>(next.out[0])].dims != p->slots[s].dims) continue;
    st.out[0] = next.out[0];
    st.clamp = c;
    gone[j] = true;
  }
  dropGone(p, gone);
}

// A step whose only reader is a node that can run in the same pass (OpDef::chains)
// takes that node in, and then the one reading its result, while the chain allows. The
// node taken in must need nothing but fixed values besides the result it reads, since
// it now runs where the chain's head stood.
void fuseChains(const Model& m, Plan* p) {
  const auto [readers, readerStep] = readersOf(*p);
  std::vector<bool> gone(p->steps.size(), false);
  auto metas = [p](std::span<const int> slots) {
    std::vector<const Meta*> in;
    for (int i : slots) in.push_back(i >= 0 ? &p->slots[static_cast<size_t>(i)] : nullptr);
    return in;
  };
  for (size_t k = 0; k < p->steps.size(); ++k) {
    Step& st = p->steps[k];
    if (gone[k]) continue;
    const OpDef* op = FindOp(m.nodes[st.node].op);
    if (!op->chains || !op->runChain || st.out.size() != 1) continue;
    for (;;) {
      if (st.out[0] < 0) break;
      const size_t s = static_cast<size_t>(st.out[0]);
      if (readers[s] != 1) break;
      const size_t j = static_cast<size_t>(readerStep[s]);
      const Step& next = p->steps[j];
      if (next.in.empty() || next.in[0] != st.out[0] || next.out.size() != 1 || !next.then.empty()) break;
      bool fixed = true;
      for (size_t i = 1; i < next.in.size(); ++i) {
        fixed = fixed && (next.in[i] < 0 || p->slots[static_cast<size_t>(next.in[i])].value);
      }
      if (!fixed) break;
      // The links so far and the one asked about, each with its inputs' metas.
      std::vector<std::vector<const Meta*>> ins;
      std::vector<MetaLink> links;
      size_t at = st.in.size();
      for (const Step::Chained& c : st.then) at -= c.inputs;
      ins.push_back(metas(std::span<const int>(st.in).first(at)));
      for (const Step::Chained& c : st.then) {
        std::vector<const Meta*> in = metas(std::span<const int>(st.in).subspan(at, c.inputs));
        in.insert(in.begin(), nullptr);
        ins.push_back(std::move(in));
        at += c.inputs;
      }
      std::vector<const Meta*> last = metas(next.in);
      last[0] = nullptr;
      ins.push_back(std::move(last));
      links.push_back({&m.nodes[st.node], ins[0], st.clamp ? &*st.clamp : nullptr});
      for (size_t c = 0; c < st.then.size(); ++c) {
        links.push_back({&m.nodes[st.then[c].node], ins[c + 1], st.then[c].clamp ? &*st.then[c].clamp : nullptr});
      }
      links.push_back({&m.nodes[next.node], ins.back(), next.clamp ? &*next.clamp : nullptr});
      if (!op->chains(links)) break;
      st.then.push_back({next.node, next.in.size() - 1, next.clamp});
      st.in.insert(st.in.end(), next.in.begin() + 1, next.in.end());
      st.out = next.out;
      gone[j] = true;
    }
  }
  dropGone(p, gone);
}

}  // namespace

Status MakePlan(const Model& m, const FeedMetas& feeds, const std::vector<std::string>& outputs, uint64_t memoryLimit,
                Plan* out) {
  Plan p;
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> producer;  // value -> node, output index
  for (size_t i = 0; i < m.nodes.size(); ++i) {
    for (size_t k = 0; k < m.nodes[i].outputs.size(); ++k) {
      if (!m.nodes[i].outputs[k].empty()) producer[m.nodes[i].outputs[k]] = {i, k};
    }
  }
  std::map<std::string, const ValueInfo*, std::less<>> declared;
  for (const ValueInfo& v : m.declaredInputs) declared[v.name] = &v;

  // Pruning: the nodes the outputs need, found backwards from them.
  std::map<std::string, int, std::less<>> slotOf;
  std::vector<bool> needed(m.nodes.size(), false);
  std::vector<std::string> todo(outputs.begin(), outputs.end());
  std::set<std::string, std::less<>> seen;
  std::set<int> initSlots;
  auto newSlot = [&p](Meta meta) {
    p.slots.push_back(std::move(meta));
    return static_cast<int>(p.slots.size() - 1);
  };
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(name).second) continue;
    auto d = declared.find(name);
    auto f = feeds.find(name);
    if (d != declared.end() && f != feeds.end()) {
      ONNX_CHECK(checkFeed(*d->second, f->second));
      slotOf[name] = newSlot(f->second);
      p.feeds.emplace_back(name, slotOf[name]);
      continue;
    }
    if (auto it = m.initializers.find(name); it != m.initializers.end()) {
      slotOf[name] = newSlot(Meta{it->second.type, it->second.dims, it->second});
      initSlots.insert(slotOf[name]);
      continue;
    }
    if (auto it = producer.find(name); it != producer.end()) {
      needed[it->second.first] = true;
      for (const std::string& in : m.nodes[it->second.first].inputs) {
        if (!in.empty()) todo.push_back(in);
      }
      continue;
    }
    if (d != declared.end()) return Fail("input ", name, " is missing");
    return Fail("value ", name, " is not produced by any node");
  }

  // Topological order of what is needed (the file's own order where it already is one).
  std::vector<int> waiting(m.nodes.size(), 0);
  std::map<std::string, std::vector<size_t>, std::less<>> readers;
  for (size_t i = 0; i < m.nodes.size(); ++i) {
    if (!needed[i]) continue;
    for (const std::string& in : m.nodes[i].inputs) {
      if (in.empty() || slotOf.count(in)) continue;
      ++waiting[i];
      readers[in].push_back(i);
    }
  }
  std::deque<size_t> ready;
  for (size_t i = 0; i < m.nodes.size(); ++i) {
    if (needed[i] && waiting[i] == 0) ready.push_back(i);
  }
  std::vector<size_t> order;
  while (!ready.empty()) {
    size_t i = ready.front();
    ready.pop_front();
    order.push_back(i);
    for (const std::string& o : m.nodes[i].outputs) {
      auto r = readers.find(o);
      if (r == readers.end()) continue;
      for (size_t j : r->second) {
        if (--waiting[j] == 0) ready.push_back(j);
      }
    }
  }
  size_t count = 0;
  for (bool b : needed) count += b;
  if (order.size() != count) return Fail("graph has a cycle");

  // Shapes for every node, folding what is fixed already.
  for (size_t i : order) {
    const Node& n = m.nodes[i];
    const OpDef* op = FindOp(n.op);
    Step st;
    st.node = i;
    std::vector<const Meta*> in;
    bool fixed = true;
    int64_t inElems = 0;
    for (const std::string& name : n.inputs) {
      if (name.empty()) {
        st.in.push_back(-1);
        in.push_back(nullptr);
        continue;
      }
      int s = slotOf.at(name);
      st.in.push_back(s);
      in.push_back(&p.slots[static_cast<size_t>(s)]);
      if (!p.slots[static_cast<size_t>(s)].value) fixed = false;
      inElems += p.slots[static_cast<size_t>(s)].value ? p.slots[static_cast<size_t>(s)].value->elems() : 0;
    }
    if (n.outputs.size() > op->maxOutputs) {
      return Fail(n.label(), ": ", std::to_string(n.outputs.size()), " outputs asked of an operator that gives ",
                  std::to_string(op->maxOutputs));
    }
    std::vector<Meta> metas(n.outputs.size());
    Status shaped = op->shape(n, m.opset, in, metas);
    if (!shaped) return nodeFail(n, shaped);
    for (Meta& meta : metas) {
      int64_t elems = 0;
      Status counted = Count(meta.dims, &elems);
      if (!counted) return nodeFail(n, counted);
    }
    bool allKnown = true;
    for (const Meta& meta : metas) allKnown = allKnown && meta.value.has_value();
    if (fixed && !allKnown && inElems <= kFoldElems) {
      bool small = true;
      for (const Meta& meta : metas) small = small && bytesOf(meta) <= static_cast<uint64_t>(kFoldElems) * 8;
      if (small) {
        std::vector<const Tensor*> ts;
        for (const Meta* mm : in) ts.push_back(mm ? &*mm->value : nullptr);
        std::vector<Tensor> outs(metas.size());
        for (size_t k = 0; k < metas.size(); ++k) {
          outs[k].type = metas[k].type;
          outs[k].dims = metas[k].dims;
        }
        Status ran = op->run(n, m.opset, ts, outs);
        if (!ran) return nodeFail(n, ran);
        for (size_t k = 0; k < metas.size(); ++k) {
          if (!outs[k].bytes) Alloc(outs[k]);
          metas[k].value = std::move(outs[k]);
        }
        allKnown = true;
      }
    }
    for (size_t k = 0; k < n.outputs.size(); ++k) {
      if (n.outputs[k].empty()) {
        st.out.push_back(-1);
        continue;
      }
      int s = newSlot(std::move(metas[k]));
      slotOf[n.outputs[k]] = s;
      st.out.push_back(s);
    }
    if (!allKnown) p.steps.push_back(std::move(st));
  }
  for (const std::string& o : outputs) p.outputs.push_back(slotOf.at(o));
  fuseClamps(m, &p);
  fuseChains(m, &p);

  // Lifetimes and the memory a run needs at its most.
  std::vector<int> lastUse(p.slots.size(), -1);
  for (size_t k = 0; k < p.steps.size(); ++k) {
    for (int s : p.steps[k].in) {
      if (s >= 0) lastUse[static_cast<size_t>(s)] = static_cast<int>(k);
    }
  }
  std::vector<bool> kept(p.slots.size(), false);
  for (int s : p.outputs) kept[static_cast<size_t>(s)] = true;
  // Values fixed while planning are held by the plan; initializers are counted whole.
  uint64_t fixedBytes = m.initializerBytes, live = 0;
  for (size_t s = 0; s < p.slots.size(); ++s) {
    if (p.slots[s].value && !initSlots.count(static_cast<int>(s))) fixedBytes += bytesOf(p.slots[s]);
  }
  for (const auto& [name, s] : p.feeds) live += bytesOf(p.slots[static_cast<size_t>(s)]);
  uint64_t peak = live;
  for (size_t k = 0; k < p.steps.size(); ++k) {
    Step& st = p.steps[k];
    for (int s : st.out) {
      if (s >= 0) live += bytesOf(p.slots[static_cast<size_t>(s)]);
    }
    peak = std::max(peak, live);
    std::set<int> once;
    for (int s : st.in) {
      if (s < 0 || p.slots[static_cast<size_t>(s)].value || kept[static_cast<size_t>(s)]) continue;
      if (lastUse[static_cast<size_t>(s)] == static_cast<int>(k) && once.insert(s).second) {
        st.freeAfter.push_back(s);
        live -= bytesOf(p.slots[static_cast<size_t>(s)]);
      }
    }
    // An output nobody reads goes at once.
    for (int s : st.out) {
      if (s >= 0 && lastUse[static_cast<size_t>(s)] < 0 && !kept[static_cast<size_t>(s)]) {
        st.freeAfter.push_back(s);
        live -= bytesOf(p.slots[static_cast<size_t>(s)]);
      }
    }
  }
  p.peakBytes = fixedBytes + peak;
  p.memoryLimit = memoryLimit;
  if (p.peakBytes > memoryLimit) {
    return Fail("the run needs ", mib(p.peakBytes), ", more than the ", mib(memoryLimit), " allowed");
  }
  *out = std::move(p);
  return Ok();
}

Status Execute(const Model& m, const Plan& plan, BufferPool* pool, const std::map<std::string, Tensor, std::less<>>& feeds,
               const std::function<bool()>& stop, const std::function<Status(size_t, const Tensor&)>& sink,
               uint64_t* executed) {
  *executed = 0;
  // Spare buffers count against the budget too: the pool keeps what the peak leaves.
  if (pool) pool->trim(static_cast<size_t>(plan.memoryLimit - plan.peakBytes));
  PoolScope scope(pool);
  std::vector<std::optional<Tensor>> vals(plan.slots.size());
  // Whatever is left at the end goes back to the pool, whichever way the run ends.
  struct giveBack {
    std::vector<std::optional<Tensor>>& vals;
    BufferPool* pool;
    ~giveBack() {
      for (auto& v : vals) {
        if (v && pool) pool->give(std::move(v->bytes));
      }
    }
  } back{vals, pool};
  for (size_t s = 0; s < plan.slots.size(); ++s) {
    if (plan.slots[s].value) vals[s] = *plan.slots[s].value;
  }
  for (const auto& [name, s] : plan.feeds) vals[static_cast<size_t>(s)] = feeds.at(name);
  for (const Step& st : plan.steps) {
    if (stop && stop()) return Fail("stopped");
    const Node& n = m.nodes[st.node];
    std::vector<const Tensor*> in;
    for (int s : st.in) in.push_back(s >= 0 ? &*vals[static_cast<size_t>(s)] : nullptr);
    std::vector<Tensor> outs(st.out.size());
    for (size_t k = 0; k < st.out.size(); ++k) {
      if (st.out[k] < 0) {
        // Left out by the file: the kernel still gets a place to write it.
        outs[k].dims = {0};
        continue;
      }
      const Meta& meta = plan.slots[static_cast<size_t>(st.out[k])];
      outs[k].type = meta.type;
      outs[k].dims = meta.dims;
    }
    *executed += st.clamp ? 2 : 1;  // a folded Clip or Relu ran too
    const OpDef* op = FindOp(n.op);
    Status ran;
    if (!st.then.empty()) {
      std::vector<std::vector<const Tensor*>> ins;
      size_t at = in.size();
      for (const Step::Chained& c : st.then) at -= c.inputs;
      ins.emplace_back(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
      for (const Step::Chained& c : st.then) {
        std::vector<const Tensor*> part{nullptr};
        part.insert(part.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                    in.begin() + static_cast<std::ptrdiff_t>(at + c.inputs));
        ins.push_back(std::move(part));
        at += c.inputs;
        *executed += c.clamp ? 2 : 1;
      }
      std::vector<TensorLink> links;
      links.push_back({&n, ins[0], st.clamp ? &*st.clamp : nullptr});
      for (size_t c = 0; c < st.then.size(); ++c) {
        links.push_back({&m.nodes[st.then[c].node], ins[c + 1], st.then[c].clamp ? &*st.then[c].clamp : nullptr});
      }
      ran = op->runChain(links, outs);
    } else {
      ran = st.clamp ? op->runClamped(n, m.opset, in, outs, *st.clamp) : op->run(n, m.opset, in, outs);
    }
    if (!ran) return nodeFail(n, ran);
    for (size_t k = 0; k < st.out.size(); ++k) {
      if (st.out[k] < 0) continue;
      if (!outs[k].bytes) Alloc(outs[k]);
      if (outs[k].bytes->size() < outs[k].byteSize()) return Fail(n.label(), ": output ", std::to_string(k), " is short");
      vals[static_cast<size_t>(st.out[k])] = std::move(outs[k]);
    }
    for (int s : st.freeAfter) {
      if (pool) pool->give(std::move(vals[static_cast<size_t>(s)]->bytes));
      vals[static_cast<size_t>(s)].reset();
    }
  }
  for (size_t i = 0; i < plan.outputs.size(); ++i) ONNX_CHECK(sink(i, *vals[static_cast<size_t>(plan.outputs[i])]));
  return Ok();
}

}  // namespace zar::vision::onnx
