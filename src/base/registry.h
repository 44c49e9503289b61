// A process-wide map from a project root to the one engine of that project, as each
// per-project engine kind keeps: the root string is the key exactly as given. Safe to
// share between threads; its lock is a leaf, so an engine taken out is closed outside it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zar::base {

template <class T>
class RootRegistry {
 public:
  // The root's engine, made by make() on first use.
  template <class Make>
  std::shared_ptr<T> For(const std::string& root, Make&& make) {
    std::lock_guard lk(mu_);
    auto it = m_.find(root);
    if (it != m_.end()) return it->second;
    std::shared_ptr<T> e = make();
    m_.emplace(root, e);
    return e;
  }
  // The root's engine, or none; the map is left as it is.
  std::shared_ptr<T> Find(const std::string& root) {
    std::lock_guard lk(mu_);
    auto it = m_.find(root);
    return it == m_.end() ? nullptr : it->second;
  }
  // Removes the root's engine and hands it out, or none.
  std::shared_ptr<T> Take(const std::string& root) {
    std::lock_guard lk(mu_);
    auto it = m_.find(root);
    if (it == m_.end()) return nullptr;
    std::shared_ptr<T> e = std::move(it->second);
    m_.erase(it);
    return e;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<T>> m_;
};

}  // namespace zar::base
