/*
 * Builds the path from the first variable that holds an absolute path, and creates no folder.
 */
#include "state_folder.h"

#include <cstdlib>

namespace plumbing {

namespace {
std::optional<std::string> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, its first character being the terminating null.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}
}  // namespace

std::optional<std::string> tripline_state_folder() {
  if (const auto state = absolute_variable("XDG_STATE_HOME")) return *state + "/tripline";
  if (const auto home = absolute_variable("HOME")) return *home + "/.local/state/tripline";
  return std::nullopt;
}

}  // namespace plumbing
