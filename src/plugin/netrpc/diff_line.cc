#include "plugin/netrpc/diff_line.h"

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "plugin/codec/state.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/flat.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/view.h"
#include "plugin/rpc/plain_json.h"

namespace plugin::netrpc {
namespace {

using mux::PlainText;

constexpr std::string_view kMethod = "Plugin.Diff";

// The levels of the line above the argument's members: the request, its
// "params" array and the argument.
constexpr size_t kArgumentLevel = 3;

// Reads the members of an object (its "{" next) one at a time: `member`
// gets each name (a view of the line, or of a decoded copy when it has
// escapes; valid until the next member) with the reader at its value and
// reads the value.
template <typename Member>
bool Members(PlainText& in, Member member) {
  if (!in.Take('{')) return false;
  in.SkipSpace();
  if (in.Take('}')) return true;
  std::string decoded;
  std::string_view name;
  for (;;) {
    in.SkipSpace();
    if (in.Peek() != '"' || !in.Text(decoded, name)) return false;
    in.SkipSpace();
    if (!in.Take(':')) return false;
    in.SkipSpace();
    if (!member(name)) return false;
    in.SkipSpace();
    if (in.Take('}')) return true;
    if (!in.Take(',')) return false;
  }
}

// Marks `bit` in `seen`; false when it was marked already (a member given
// twice, which the general path reads as its last value).
bool FirstTime(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

class DiffLine {
 public:
  DiffLine(const ProviderState& p, size_t max_depth) : p_(p), max_depth_(max_depth) {}

  // Reads the line; false when the line is not one this reader takes.
  bool Read(std::string_view line) {
    // The attributes of the state are two levels below the argument.
    if (max_depth_ < kArgumentLevel + 2) return false;
    PlainText in(line);
    in.SkipSpace();
    unsigned seen = 0;
    const bool request = Members(in, [&](std::string_view name) {
      if (name == "method") {
        std::string method;
        return FirstTime(seen, 1) && in.Peek() == '"' && in.String(method) && method == kMethod;
      }
      if (name == "params") return FirstTime(seen, 2) && Params(in);
      if (name == "id") return FirstTime(seen, 4) && Id(in);
      return false;
    });
    in.SkipSpace();
    if (!request || seen != 7 || !in.AtEnd()) return false;
    return Values();
  }

  nlohmann::json id;
  ResourceTarget target;
  HostValue prior;
  HostValue config;

 private:
  bool Id(PlainText& in) {
    if (in.Peek() != '"') return in.Integer(id);
    std::string text;
    if (!in.String(text)) return false;
    id = std::move(text);
    return true;
  }

  bool Params(PlainText& in) {
    if (!in.Take('[')) return false;
    in.SkipSpace();
    if (!Argument(in)) return false;
    in.SkipSpace();
    return in.Take(']');
  }

  bool Argument(PlainText& in) {
    unsigned seen = 0;
    const size_t below = max_depth_ - kArgumentLevel;
    return Members(in, [&](std::string_view name) {
      if (name == "info") return FirstTime(seen, 1) && Info(in, below);
      if (name == "state") return FirstTime(seen, 2) && State(in, below);
      if (name == "config") {
        if (!FirstTime(seen, 4)) return false;
        // With "info" before it the type is known: the value is read now.
        if ((seen & 1) != 0) {
          config_read_ = true;
          return Target() && Typed(in, *target.type, kArgumentLevel + 1, config);
        }
        // Otherwise it is read once the type is known; until then only its
        // end is found (the reading checks the text).
        const char* start = in.Position();
        const bool container = in.Peek() == '{' || in.Peek() == '[';
        if (!(container ? in.PassContainer() : in.SkipValue(below))) return false;
        config_text_ = std::string_view(start, static_cast<size_t>(in.Position() - start));
        return true;
      }
      return in.SkipValue(below);  // a member the call does not read
    });
  }

  bool Info(PlainText& in, size_t below) {
    unsigned seen = 0;
    return Members(in, [&](std::string_view name) {
      if (name == "type") return FirstTime(seen, 1) && in.Peek() == '"' && in.String(type_);
      return in.SkipValue(below - 1);
    }) && (seen & 1) != 0;
  }

  // The state record: null, or its "id" and the text of its attributes.
  bool State(PlainText& in, size_t below) {
    if (in.Literal("null")) return true;
    has_state_ = true;
    unsigned seen = 0;
    return Members(in, [&](std::string_view name) {
      if (name == "id") {
        if (!FirstTime(seen, 1)) return false;
        if (in.Literal("null")) return true;
        state_id_.emplace();
        return in.Peek() == '"' && in.String(*state_id_);
      }
      if (name == "attributes") {
        if (!FirstTime(seen, 2)) return false;
        if (in.Literal("null")) return true;
        return Attributes(in);
      }
      return FirstTime(seen, 4) && in.SkipValue(below - 1);
    });
  }

  // The flat attributes (an object of strings, its "{" next) as views of
  // the line, in the order given.
  bool Attributes(PlainText& in) {
    if (!in.Take('{')) return false;
    flat_.reserve(32);
    in.SkipSpace();
    if (in.Take('}')) return true;
    for (;;) {
      in.SkipSpace();
      std::string_view key;
      std::string_view text;
      if (in.Peek() != '"' || !Text(in, key)) return false;
      in.SkipSpace();
      if (!in.Take(':')) return false;
      in.SkipSpace();
      if (in.Peek() != '"' || !Text(in, text)) return false;
      flat_.emplace_back(key, text);
      in.SkipSpace();
      if (in.Take('}')) return true;
      if (!in.Take(',')) return false;
    }
  }

  // A string as a view: of the line, or of a decoded copy kept with the
  // reader when it has escapes.
  bool Text(PlainText& in, std::string_view& out) {
    if (!in.Text(scratch_, out)) return false;
    if (out.data() == scratch_.data()) out = decoded_.emplace_back(std::move(scratch_));
    return true;
  }

  // The flat entries in ascending key order with no key twice: the keys
  // come in that order as a rule; otherwise they are sorted, and a key
  // given twice keeps its last text, as in the general path. The state's
  // own identifier then replaces the "id" entry.
  void OrderEntries() {
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    const bool ordered = std::adjacent_find(flat_.begin(), flat_.end(), [](const auto& a, const auto& b) {
                           return !(a.first < b.first);
                         }) == flat_.end();
    if (!ordered) {
      std::stable_sort(flat_.begin(), flat_.end(), by_key);
      // Of equal keys the last given is the last of its run: keep that one.
      std::reverse(flat_.begin(), flat_.end());
      flat_.erase(std::unique(flat_.begin(), flat_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  flat_.end());
      std::reverse(flat_.begin(), flat_.end());
    }
    if (!state_id_) return;
    const std::pair<std::string_view, std::string_view> id(kIdAttribute, *state_id_);
    auto at = std::lower_bound(flat_.begin(), flat_.end(), id, by_key);
    if (at != flat_.end() && at->first == id.first) {
      at->second = id.second;
    } else {
      flat_.insert(at, id);
    }
  }

  // The resource type named in "info"; false when the provider has none of
  // that name.
  bool Target() {
    if (target.definition != nullptr) return true;
    Diagnostics unused;
    target = LookUpResource(p_, type_, unused);
    return target.definition != nullptr;
  }

  // The values of the call, as the general path reads them.
  bool Values() {
    if (!Target()) return false;
    const HostType& t = *target.type;
    if (has_state_) {
      OrderEntries();
      base::Result<HostValue> state = DecodeFlatStateViews(flat_, t);
      if (!state.ok()) return false;
      prior = std::move(state).value();
    } else {
      prior = HostValue::Null(t);
    }
    if (config_read_) return true;
    if (config_text_.data() == nullptr) {
      config = HostValue::Null(t);
      return true;
    }
    PlainText in(config_text_);
    return Typed(in, t, kArgumentLevel + 1, config) && in.AtEnd();
  }

  // A configuration value of `t` at nesting `level`, in the forms named in
  // the header, into `out`; false when the text is not one of them.
  bool Typed(PlainText& in, const HostType& t, size_t level, HostValue& out) {
    const TypeKind kind = t.kind();
    switch (in.Peek()) {
      case 'n':
        if (!in.Literal("null")) return false;
        out = HostValue::Null(t);
        return true;
      case '"': {
        std::string_view text;
        if (!in.Text(scratch_, text)) return false;
        if (text == kUnknownMarker) {
          out = HostValue::Unknown(t);
          return true;
        }
        if (kind != TypeKind::kString) return false;
        if (IsASCII(text)) {
          out = HostValue::NormalizedString(text);
          return true;
        }
        base::Result<HostValue> s = HostValue::String(text);
        if (!s.ok()) return false;
        out = std::move(s).value();
        return true;
      }
      case 't':
      case 'f': {
        const bool b = in.Peek() == 't';
        if (kind != TypeKind::kBool || !in.Literal(b ? "true" : "false")) return false;
        out = HostValue::Bool(b);
        return true;
      }
      case '[':
        if (level > max_depth_ || (kind != TypeKind::kList && kind != TypeKind::kSet)) return false;
        return Sequence(in, t, level, out);
      case '{':
        if (level > max_depth_ || kind != TypeKind::kObject) return false;
        return Object(in, t, level, out);
      default: {
        nlohmann::json n;
        if (kind != TypeKind::kNumber || !in.Integer(n)) return false;
        out = n.is_number_unsigned() ? HostValue::Number(Number::FromUint64(n.get<uint64_t>()))
                                     : HostValue::Int(n.get<int64_t>());
        return true;
      }
    }
  }

  bool Sequence(PlainText& in, const HostType& t, size_t level, HostValue& out) {
    in.Take('[');
    std::vector<HostValue> elems;
    elems.reserve(4);
    in.SkipSpace();
    if (!in.Take(']')) {
      for (;;) {
        in.SkipSpace();
        if (!Typed(in, t.element(), level + 1, elems.emplace_back())) return false;
        in.SkipSpace();
        if (in.Take(']')) break;
        if (!in.Take(',')) return false;
      }
    }
    out = HostValue::Collection(t, std::move(elems));
    return true;
  }

  bool Object(PlainText& in, const HostType& t, size_t level, HostValue& out) {
    const auto& attrs = t.attributes();
    // Each attribute's value as it is read; null for those not given.
    std::vector<HostValue> values(attrs.size());
    std::vector<bool> given(attrs.size());
    // The members come in the attributes' order as a rule: the one after
    // the last is tried before a search.
    size_t next = 0;
    const bool read = Members(in, [&](std::string_view name) {
      const ptrdiff_t i = next < attrs.size() && attrs[next].name == name
                              ? static_cast<ptrdiff_t>(next)
                              : t.AttributeIndex(name);
      next = static_cast<size_t>(i) + 1;
      if (i < 0 || given[static_cast<size_t>(i)]) return false;
      given[static_cast<size_t>(i)] = true;
      return Typed(in, attrs[static_cast<size_t>(i)].type, level + 1, values[static_cast<size_t>(i)]);
    });
    if (!read) return false;
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (!given[i]) values[i] = HostValue::Null(attrs[i].type);
    }
    out = HostValue::Object(t, std::move(values));
    return true;
  }

  const ProviderState& p_;
  const size_t max_depth_;
  std::string type_;
  bool has_state_ = false;
  std::optional<std::string> state_id_;
  // Views of the line, and of decoded_ for texts with escapes (a list: its
  // strings stay where they are as it grows, and it allocates nothing while
  // it is empty, as it is for most lines).
  FlatEntryViews flat_;
  std::list<std::string> decoded_;
  std::string scratch_;
  // The configuration's text when it came before "info"; config_read_ once
  // it is read.
  std::string_view config_text_;
  bool config_read_ = false;
};

}  // namespace

std::optional<mux::RpcServer::DirectCall> ReadDiffLine(const std::shared_ptr<ProviderState>& provider,
                                                       std::string_view line, size_t max_depth) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  DiffLine d(*provider, max_depth);
  if (!d.Read(line)) return std::nullopt;
  mux::RpcServer::DirectCall call;
  call.id = d.id;
  call.reply = [provider, id = std::move(d.id), target = d.target, prior = std::move(d.prior),
                config = std::move(d.config)] {
    return calls::DiffReplyLine(id, target, prior, config);
  };
  return call;
}

}  // namespace plugin::netrpc
