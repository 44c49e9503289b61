#include "base/error.h"

#include <cstdio>

#include "base/strings.h"

namespace zar {

namespace {
const std::vector<Error> kNoCauses;
}

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}, nullptr})) {}

Error::Error(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
             const std::type_info* payload_type)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(causes), std::move(payload), payload_type})) {}

std::string Error::Message() const {
  if (sentinel_) return sentinel_->Text();
  return node_ ? node_->message : std::string();
}

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

bool Error::Is(const Sentinel& s) const {
  if (sentinel_) return sentinel_ == &s;
  if (!node_) return false;
  for (const Error& c : node_->causes)
    if (c.Is(s)) return true;
  return false;
}

bool Error::Is(const Error& target) const {
  if (target.sentinel_) return Is(*target.sentinel_);
  if (!target.node_) return false;
  if (node_ == target.node_) return true;
  if (!node_) return false;
  for (const Error& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

const void* Error::findPayload(const std::type_info& t) const {
  if (!node_) return nullptr;
  if (node_->payload && node_->payload_type && *node_->payload_type == t) return node_->payload.get();
  for (const Error& c : node_->causes)
    if (const void* p = c.findPayload(t)) return p;
  return nullptr;
}

Error Wrap(const Error& inner, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += inner.Message();
  return Error(std::move(msg), {inner});
}

Error Join(std::vector<Error> errs) {
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) msg += '\n';
    msg += errs[i].Message();
  }
  return Error(std::move(msg), std::move(errs));
}

namespace {

struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string pad(std::string s, const Spec& sp) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.flags.find('-') != std::string::npos) return s + std::string(n, ' ');
  return std::string(n, ' ') + s;
}

// Numbers go through printf, which already implements width, zero padding and precision.
std::string printfNumber(const Spec& sp, const FmtArg& a) {
  std::string f = "%" + sp.flags;
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  char buf[128];
  switch (a.kind()) {
    case FmtArg::Kind::Int:
      if (sp.verb == 'f' || sp.verb == 'g' || sp.verb == 'e') {
        std::snprintf(buf, sizeof buf, (f + sp.verb).c_str(), static_cast<double>(a.i()));
      } else {
        std::snprintf(buf, sizeof buf, (f + "ll" + sp.verb).c_str(), static_cast<long long>(a.i()));
      }
      break;
    case FmtArg::Kind::Uint:
      if (sp.verb == 'f' || sp.verb == 'g' || sp.verb == 'e') {
        std::snprintf(buf, sizeof buf, (f + sp.verb).c_str(), static_cast<double>(a.u()));
      } else {
        char v = sp.verb == 'd' ? 'u' : sp.verb;
        std::snprintf(buf, sizeof buf, (f + "ll" + v).c_str(), static_cast<unsigned long long>(a.u()));
      }
      break;
    case FmtArg::Kind::Float:
      if (sp.verb == 'd' || sp.verb == 'x' || sp.verb == 'o') {
        std::snprintf(buf, sizeof buf, (f + "lld").c_str(), static_cast<long long>(a.f()));
      } else {
        std::snprintf(buf, sizeof buf, (f + sp.verb).c_str(), a.f());
      }
      break;
    default:
      buf[0] = 0;
  }
  return buf;
}

// %v of a float: Go's %v prints the shortest form ('g' with exponent thresholds of 21).
std::string plainFloat(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest representation that reads back the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, v);
    if (std::strtod(t, nullptr) == v) return t;
  }
  return buf;
}

std::string plainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return plainFloat(a.f());
    case FmtArg::Kind::Bool: return a.b() ? "true" : "false";
    case FmtArg::Kind::Text: return std::string(a.s());
    case FmtArg::Kind::Err: return a.e()->Message();
  }
  return {};
}

std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto it = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    while (i < fmt.size() && std::string_view("-+# 0").find(fmt[i]) != std::string_view::npos) sp.flags += fmt[i++];
    if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = sp.width * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.precision = sp.precision * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    switch (sp.verb) {
      case 'w':
        if (wrapped) {
          if (a.kind() == FmtArg::Kind::Err) wrapped->push_back(*a.e());
          else if (a.sentinel()) wrapped->push_back(Error(*a.sentinel()));
        }
        out += pad(plainText(a), sp);
        break;
      case 's':
      case 'v':
        out += pad(plainText(a), sp);
        break;
      case 'q':
        out += pad(a.kind() == FmtArg::Kind::Text || a.kind() == FmtArg::Kind::Err ? base::Quote(plainText(a))
                                                                                    : plainText(a),
                   sp);
        break;
      case 't':
        out += pad(a.kind() == FmtArg::Kind::Bool ? (a.b() ? "true" : "false") : plainText(a), sp);
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'f':
      case 'g':
      case 'e':
        if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Float) {
          out += printfNumber(sp, a);
        } else if (sp.verb == 'x' && a.kind() == FmtArg::Kind::Text) {
          static const char* hex = "0123456789abcdef";
          std::string h;
          for (unsigned char ch : a.s()) {
            h += hex[ch >> 4];
            h += hex[ch & 15];
          }
          out += pad(h, sp);
        } else {
          out += pad(plainText(a), sp);
        }
        break;
      default:
        out += "%!";
        out += sp.verb;
        out += "(" + plainText(a) + ")";
    }
  }
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      out += plainText(*it);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = formatImpl(fmt, args, &wrapped);
  return Error(std::move(msg), std::move(wrapped));
}

}  // namespace zar
