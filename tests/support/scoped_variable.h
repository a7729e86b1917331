// An environment variable set (or unset, with nullptr) for one scope, and what was there put
// back at its end. TZ is taken into account at once (tzset), so that local times follow it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
    if (std::strcmp(name, "TZ") == 0) tzset();
  }
  ~ScopedVariable() {
    old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_);
    if (std::strcmp(name_, "TZ") == 0) tzset();
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
