// The path of the value being walked, kept as cheap references while walking
// and made into a `Path` only when an error needs one; private to the codec.
//
// Lifetime: the names given to PushAttribute and PushKey must stay alive
// until the matching Pop. Walkers stop at kMaxNesting levels; should a path
// ever grow beyond the fixed room, the steps past it are left out.
// Thread safety: one walk only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "plugin/codec/msgpack.h"
#include "plugin/codec/path.h"

namespace plugin {

class PathStack {
 public:
  void PushAttribute(std::string_view name) {
    Push({PathStep::Kind::kAttribute, name.data(), name.size(), 0});
  }
  void PushKey(std::string_view key) { Push({PathStep::Kind::kStringKey, key.data(), key.size(), 0}); }
  void PushIndex(int64_t index) { Push({PathStep::Kind::kIntKey, nullptr, 0, index}); }
  void Pop() { --size_; }

  Path ToPath() const {
    Path path;
    size_t n = size_ < steps_.size() ? size_ : steps_.size();
    path.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Ref& r = steps_[i];
      path.push_back({r.kind, r.name ? std::string(r.name, r.size) : std::string(), r.index});
    }
    return path;
  }

  // An error of kind PathError at the current path.
  base::Error Error(std::string message) const { return PathErrorAt(ToPath(), std::move(message)); }

 private:
  // Trivial, so that the fixed room below costs nothing to set up.
  struct Ref {
    PathStep::Kind kind;
    const char* name;
    size_t size;
    int64_t index;
  };
  void Push(Ref r) {
    if (size_ < steps_.size()) steps_[size_] = r;
    ++size_;
  }

  std::array<Ref, kMaxNesting + 8> steps_;
  size_t size_ = 0;
};

}  // namespace plugin
