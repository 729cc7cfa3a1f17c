#pragma once

// Running this test binary again as a child process, for tests of several processes
// sharing one warehouse.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Starts this test binary again, running only the tests `filter` names, with
// `extra_env` added to the environment. Returns the child's process id (-1 when it
// could not be started).
inline pid_t spawn_self(const std::string& filter, const std::vector<std::string>& extra_env) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=" + filter, "--gtest_brief=1"};
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The child's wait status.
inline int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace test_support
