// Sets an environment variable for one scope and puts back what it was
// before. It goes through the platform layer, so the value is stored as the
// plug-in reads it (UTF-8 on every system).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace sctest {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    Set(value);
  }
  ~ScopedEnv() { platform::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again (nullopt unsets it); the scope's end still puts
  // back the value from before the constructor.
  void Set(const std::optional<std::string>& value) { platform::SetEnv(name_, value); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sctest
