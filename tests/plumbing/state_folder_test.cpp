// The one rule for the tools' state folder: a relative or empty variable must never send the
// state into the working directory, where the next run from elsewhere would not find it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_variable.h"
#include "state_folder.h"

namespace {

using testsupport::ScopedVariable;

TEST(StateFolder, XdgStateHomeThenHomeThenNone) {
  const struct {
    const char* state;
    const char* home;
    std::optional<std::string> folder;
  } cases[] = {
      {"/var/state", "/home/op", "/var/state/tripline"},
      {nullptr, "/home/op", "/home/op/.local/state/tripline"},
      {"", "/home/op", "/home/op/.local/state/tripline"},
      {"relative/state", "/home/op", "/home/op/.local/state/tripline"},
      {"/var/state", nullptr, "/var/state/tripline"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"", "relative-home", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedVariable state("XDG_STATE_HOME", c.state);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(plumbing::tripline_state_folder(), c.folder)
        << "XDG_STATE_HOME=" << (c.state ? c.state : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
