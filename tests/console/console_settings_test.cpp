// The console's options: a console reachable from elsewhere never starts without its token, a
// short token or an unreadable file is refused in one line, and the line state goes to the one
// state folder of the tools unless --state names a file.
#include "console_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "scoped_variable.h"

namespace {

using testsupport::ScopedVariable;

console::SettingsOutcome settings_of(std::vector<std::string> args) {
  args.insert(args.begin(), "tripline-console");
  return console::console_settings(args);
}

TEST(ConsoleSettings, RefusalsSayWhyInOneLine) {
  const ScopedVariable no_token("TRIPLINE_CONSOLE_TOKEN", nullptr);
  const std::string dir = testsupport::make_temp_dir("console-settings");
  std::ofstream(dir + "/short") << "sesame\n";
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--listen", "0.0.0.0"}, "serving on 0.0.0.0 needs a token"},
      {{"--token-file", dir + "/missing"}, "cannot read the token file"},
      {{"--token-file", dir + "/short"}, "at least 16 characters"},
      {{"--boxes", "a/b"}, "is not a shared-memory name"},
      {{"--shm-group", "no-such-group-here"}, "is neither a group name nor a group number"},
  };
  for (const auto& c : cases) {
    const console::SettingsOutcome out = settings_of(c.args);
    EXPECT_FALSE(out.settings) << c.why;
    EXPECT_EQ(out.exit_status, 1) << c.why;
    EXPECT_NE(out.error.find(c.why), std::string::npos) << c.why << " -> " << out.error;
  }
  EXPECT_NE(settings_of({"--left", "1921"}).exit_status, 0);
  EXPECT_NE(settings_of({"--control-host", "localhost"}).exit_status, 0);
  // Without a state folder the line state needs --state.
  const ScopedVariable no_state("XDG_STATE_HOME", nullptr);
  const ScopedVariable no_home("HOME", nullptr);
  EXPECT_NE(settings_of({}).error.find("--state is needed"), std::string::npos);
  EXPECT_TRUE(settings_of({"--state", dir + "/lines.json"}).settings);
}

TEST(ConsoleSettings, WhatTheOptionsFillIn) {
  const ScopedVariable token("TRIPLINE_CONSOLE_TOKEN", "0123456789abcdef-sesame \r");
  const ScopedVariable state("XDG_STATE_HOME", nullptr);
  const ScopedVariable home("HOME", "/home/op");
  const auto plain = settings_of({"--left", "600"});
  ASSERT_TRUE(plain.settings) << plain.error;
  const console::ConsoleSettings& s = *plain.settings;
  EXPECT_EQ(s.state_path, "/home/op/.local/state/tripline/console-lines.json");
  EXPECT_EQ(s.port, 8080);
  EXPECT_TRUE(s.policy.loopback_only);
  EXPECT_EQ(s.policy.token, "0123456789abcdef-sesame");  // the line's end trimmed
  EXPECT_EQ(s.seed.left, 600);
  EXPECT_FALSE(s.seed.right);
  EXPECT_EQ(s.channel.front(), '/');
  {
    // The box channel as the emulation names it, unless --boxes says otherwise.
    const ScopedVariable none("TRIPLINE_BOXES_SHM", nullptr);
    EXPECT_EQ(settings_of({}).settings->channel, "/tripline-boxes");
    const ScopedVariable named("TRIPLINE_BOXES_SHM", "/bench-boxes");
    EXPECT_EQ(settings_of({}).settings->channel, "/bench-boxes");
    EXPECT_EQ(settings_of({"--boxes", "mine"}).settings->channel, "/mine");
  }
  const auto elsewhere = settings_of({"--listen", "0.0.0.0"});
  ASSERT_TRUE(elsewhere.settings) << elsewhere.error;
  EXPECT_FALSE(elsewhere.settings->policy.loopback_only);
}

}  // namespace
