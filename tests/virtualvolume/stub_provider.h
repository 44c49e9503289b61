// An in-memory provider for tests, registered under a "stub:" reference: its
// containers and members are set up by the test, it lists them the way a provider
// plugin must (direct children, by name, within the caps) and keeps the requests it
// was asked with. Thread-safe; header-only so that the engine's tests can use it too.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "files/index/errors.h"
#include "virtualvolume/provider.h"

namespace zar::virtualvolume::testing {

class StubProvider final : public Provider {
 public:
  // Adds a container at the root of the volume, with no members yet.
  void AddContainer(const std::string& container, int64_t size = 0) {
    std::lock_guard lk(mu_);
    containers_[container].size = size;
  }
  // Adds a member (its folders are implied) with its content and media type.
  void AddMember(const std::string& container, const std::string& member, std::string bytes, std::string mime = "") {
    std::lock_guard lk(mu_);
    containers_[container].members[member] = Member{std::move(bytes), std::move(mime)};
  }

  Result<ListResult> ListChildren(const base::Context& ctx, const ListRequest& req) override {
    ZAR_CHECK(ctx.Err());
    std::lock_guard lk(mu_);
    lists_.push_back(req);
    std::map<std::string, Child> found;  // by name, so children come out sorted
    if (listsSource(req)) {
      for (const auto& [name, c] : containers_) {
        found[name] = Child{name, name, std::string(kChildContainer), c.size, ""};
      }
    } else {
      auto it = containers_.find(lastSegment(req.Container));
      if (it == containers_.end()) return Fail(files::ErrNotFound);
      const std::string& name = it->first;
      std::string prefix = req.ParentRel.empty() ? "" : req.ParentRel + "/";
      for (const auto& [path, m] : it->second.members) {
        if (!base::HasPrefix(path, prefix)) continue;
        std::string rest = path.substr(prefix.size());
        size_t slash = rest.find('/');
        std::string entry = rest.substr(0, slash);
        Child child{entry, name + "/" + prefix + entry, std::string(kChildFile),
                    static_cast<int64_t>(m.bytes.size()), m.mime};
        if (slash != std::string::npos) child = Child{entry, child.Rel, std::string(kChildContainer), 0, ""};
        found.try_emplace(entry, std::move(child));
      }
    }
    ListResult out;
    int64_t limit = ChildrenLimit(req.Caps);
    for (auto& [name, child] : found) {
      if (static_cast<int64_t>(out.Children.size()) == limit) {
        out.Truncated = true;
        break;
      }
      out.Children.push_back(std::move(child));
    }
    return out;
  }

  Result<ReadResult> ReadChild(const base::Context& ctx, const ReadRequest& req) override {
    ZAR_CHECK(ctx.Err());
    std::lock_guard lk(mu_);
    reads_.push_back(req);
    auto it = containers_.find(lastSegment(req.Container));
    if (it == containers_.end()) return Fail(files::ErrNotFound);
    auto m = it->second.members.find(req.ChildRel);
    if (m == it->second.members.end()) return Fail(files::ErrNotFound);
    return ReadResult{m->second.bytes, m->second.mime, static_cast<int64_t>(m->second.bytes.size())};
  }

  // Every listing request received, in order.
  std::vector<ListRequest> Lists() const {
    std::lock_guard lk(mu_);
    return lists_;
  }
  // Every read request received, in order.
  std::vector<ReadRequest> Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  struct Member {
    std::string bytes;
    std::string mime;
  };
  struct Container {
    int64_t size = 0;
    std::map<std::string, Member> members;
  };

  static std::string_view trimSlash(std::string_view s) {
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  }
  static bool listsSource(const ListRequest& req) {
    return req.Container.empty() || trimSlash(req.Container) == trimSlash(req.Source);
  }
  static std::string lastSegment(std::string_view path) {
    path = trimSlash(path);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }

  mutable std::mutex mu_;
  std::map<std::string, Container> containers_;  // by container file name
  std::vector<ListRequest> lists_;
  std::vector<ReadRequest> reads_;
};

}  // namespace zar::virtualvolume::testing
