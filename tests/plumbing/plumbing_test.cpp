// What the tools rely on from plumbing: a connect that gives up at its deadline, a file that is
// there whole or not at all, a child whose failure to start is an error, not a silent exit, and
// a /proc sampler that tells a gone process from a live one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "child.h"
#include "connect.h"
#include "endpoints.h"
#include "proc_sample.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// A listener whose accept queue is full drops new connection attempts: a connect without a
// deadline would hang for minutes.
TEST(ConnectWithin, GivesUpAtTheDeadlineOnAFullBacklog) {
  const plumbing::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = protocol::loopback_address(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<plumbing::Fd> queued;
  std::string error;
  // Fill the queue until a connect no longer gets through at once.
  for (int i = 0; i < 8; ++i) {
    plumbing::Fd fd = plumbing::connect_within(address, 100ms, &error);
    if (!fd.valid()) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 8u) << "the backlog never filled";
  const auto began = std::chrono::steady_clock::now();
  const plumbing::Fd late = plumbing::connect_within(address, 300ms, &error);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(late.valid());
  EXPECT_EQ(error, "timed out");
  EXPECT_LT(took, 2s);
}

TEST(ConnectWithin, RefusedSaysSo) {
  std::string error;
  // Port 1 on loopback: nothing listens there in a test's namespace.
  EXPECT_FALSE(plumbing::connect_within(protocol::loopback_address(1), 1s, &error).valid());
  EXPECT_EQ(error, "Connection refused");
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNothingOnFailure) {
  const std::string dir = testsupport::make_temp_dir("plumbing");
  const std::string path = dir + "/out.json";
  ASSERT_EQ(plumbing::write_file_atomically(path, std::string(100000, 'a')), "");
  ASSERT_EQ(plumbing::write_file_atomically(path, "b\n"), "");
  EXPECT_EQ(testsupport::read_file(path), "b\n");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"}) << "a temporary file was left";

  const std::string error = plumbing::write_file_atomically(dir + "/missing/out.json", "c");
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
  std::filesystem::remove_all(dir);
}

// Links planted in the folder, all at a file outside it: in a folder others can write, neither the
// one at the fixed temporary name nor the one at the final name is followed, or even touched; in
// our own folder a link at the fixed temporary name is removed, not followed.
TEST(WriteFileAtomically, FollowsNoLinkPlantedInTheFolder) {
  const std::string dir = testsupport::make_temp_dir("plumbing");
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.out.png.tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/out.png").c_str()), 0);
  ASSERT_EQ(plumbing::write_file_atomically(dir + "/out.png", "picture", 7, 0644,
                                            plumbing::Folder::kShared),
            "");
  EXPECT_EQ(testsupport::read_file(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/out.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link under the final name was followed";
  EXPECT_EQ(testsupport::read_file(dir + "/out.png"), "picture");
  std::vector<std::string> names = names_in(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".out.png.tmp", "out.png", "victim"}));

  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.state.tmp").c_str()), 0);
  ASSERT_EQ(plumbing::write_file_atomically(dir + "/state", "x"), "");
  EXPECT_EQ(testsupport::read_file(victim), "precious");
  EXPECT_EQ(testsupport::read_file(dir + "/state"), "x");
  std::filesystem::remove_all(dir);
}

TEST(Child, ProgramThatCannotStartThrowsAndOneThatEndsIsReaped) {
  EXPECT_THROW(plumbing::Child("nothing", {"/nonexistent/program"}, {}, ""), std::runtime_error);
  plumbing::Child child("false", {"/bin/false"}, {}, "/dev/null");
  const pid_t pid = child.pid();
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(child.exit_code(), 1);
  EXPECT_EQ(plumbing::open_descriptors(pid), -1) << "a reaped child has no /proc entry";
  EXPECT_EQ(plumbing::resident_kb(pid), -1);
  EXPECT_GT(plumbing::open_descriptors(::getpid()), 2);
  EXPECT_GT(plumbing::resident_kb(::getpid()), 0);
}

}  // namespace
