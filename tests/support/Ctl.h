// `remotevarlo ctl` run inside the test's process (its standard output and
// error caught in memory), a program started beside the test, and a wait for
// a condition: for the tests of the control socket and of the lab.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "remote/control/Client.h"

extern char** environ;

namespace testctl {

// Starts a program (args[0] a path) with standard output thrown away and
// standard error into errPath; its pid, or -1.
inline pid_t Spawn(std::vector<std::string> args, const std::string& errPath) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls pred until it holds or limit has passed.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct CtlRun {
  int Exit = -1;
  std::string Out, Err;
};

// remotevarlo ctl PATH args..., as the program runs it.
inline CtlRun Ctl(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  char *outText = nullptr, *errText = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE* out = open_memstream(&outText, &outSize);
  FILE* err = open_memstream(&errText, &errSize);
  CtlRun run;
  run.Exit = varlo::control::RunCtl(static_cast<int>(argv.size()), argv.data(), out, err);
  std::fclose(out);
  std::fclose(err);
  run.Out.assign(outText, outSize);
  run.Err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return run;
}

}  // namespace testctl
