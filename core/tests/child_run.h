#pragma once
// Running a scenario that could hang, or end its process, in a forked child
// with a time limit, so that a fault fails the test instead of stalling it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace tq::testing {

// Runs child() in a forked child, which an alarm ends after `seconds`:
// "exit N" with the int child() returned, or "signal N". The pools of a child
// forked before this process used them are its own; one forked after runs
// its loops on the calling thread alone (util/parallel.h).
template <class F>
std::string in_child(F&& child, int seconds) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(static_cast<unsigned>(seconds));
    std::_Exit(std::forward<F>(child)());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// The process's address space in bytes (VmSize), -1 where it cannot be read:
// the base of a limit that leaves a child a given room.
inline long vm_size_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
  }
  return -1;
}

}  // namespace tq::testing
