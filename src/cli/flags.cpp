#include "cli/flags.h"

#include <utility>

#include "base/strings.h"

namespace zar::cli {

Flags& Flags::Switch(std::string_view name, bool& on) {
  Flag f;
  f.name = std::string(name);
  f.on = &on;
  flags_.push_back(std::move(f));
  return *this;
}

Flags& Flags::Switch(std::string_view name, std::function<void()> set) {
  Flag f;
  f.name = std::string(name);
  f.set = std::move(set);
  flags_.push_back(std::move(f));
  return *this;
}

Flags& Flags::Value(std::string_view name, std::string& value, Joined joined) {
  Flag f;
  f.name = std::string(name);
  f.value = &value;
  f.joined = joined;
  flags_.push_back(std::move(f));
  return *this;
}

Flags& Flags::Value(std::string_view name, std::function<Status(std::string_view)> take, Joined joined) {
  Flag f;
  f.name = std::string(name);
  f.take = std::move(take);
  f.joined = joined;
  flags_.push_back(std::move(f));
  return *this;
}

Flags& Flags::Missing(std::string message) {
  if (!flags_.empty()) flags_.back().missing = std::move(message);
  return *this;
}

Flags& Flags::Words(std::vector<std::string>& words) {
  words_ = &words;
  return *this;
}

Flags& Flags::Words(std::function<Status(const std::string&)> take) {
  take_word_ = std::move(take);
  return *this;
}

Flags& Flags::KeepUnknown() {
  keep_unknown_ = true;
  return *this;
}

Flags& Flags::StopAtDashes() {
  stop_at_dashes_ = true;
  return *this;
}

Flags& Flags::StopAtWord() {
  stop_at_word_ = true;
  return *this;
}

Status Flags::apply(const Flag& f, std::string_view value) const {
  if (f.value != nullptr) {
    *f.value = std::string(value);
    return {};
  }
  return f.take(value);
}

Result<bool> Flags::Take(std::span<const std::string> args, size_t& i) const {
  const std::string& w = args[i];
  for (const Flag& f : flags_) {
    if (w == f.name) {
      if (!f.takesValue()) {
        if (f.on != nullptr) *f.on = true;
        if (f.set) f.set();
        return true;
      }
      if (i + 1 >= args.size()) {
        return Fail(f.missing.empty() ? Errorf("%s requires a value", f.name) : Error(f.missing));
      }
      ZAR_CHECK(apply(f, args[++i]));
      return true;
    }
    if (f.takesValue() && f.joined == Joined::Accepted && w.size() > f.name.size() && base::HasPrefix(w, f.name) &&
        w[f.name.size()] == '=') {
      ZAR_CHECK(apply(f, std::string_view(w).substr(f.name.size() + 1)));
      return true;
    }
  }
  return false;
}

Result<std::span<const std::string>> Flags::Read(std::span<const std::string> args) const {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (stop_at_dashes_ && w == "--") return args.subspan(i + 1);
    if (ZAR_TRY(Take(args, i))) continue;
    if (stop_at_word_) return args.subspan(i);
    // A lone "-" counts as a flag word too; the empty word is positional.
    const bool positional = !base::HasPrefix(w, "-") || keep_unknown_;
    if (!positional || (words_ == nullptr && !take_word_)) return Fail(Errorf("unknown flag %s", w));
    if (words_ != nullptr) words_->push_back(w);
    if (take_word_) ZAR_CHECK(take_word_(w));
  }
  return std::span<const std::string>();
}

}  // namespace zar::cli
