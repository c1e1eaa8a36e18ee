#pragma once
#include <string>

namespace murbeck {
// True when the first argument names a command-line command rather than an image.
bool IsCliCommand(const std::string& arg);
// Runs `murbeck COMMAND ...`; returns the exit status.
int RunCli(int argc, char** argv);
}  // namespace murbeck
