// Which console a session shows: "bios" (the board's text screen through its
// video service) or "terminal" (a plain text console on the line). One place
// for the control socket, `ctl status` and `attach` to ask.
#pragma once

#include <string_view>

#include "remote/session/Session.h"

namespace varlo::control {

inline std::string_view ConsoleMode(const session::Session& session) {
  return session.Mode() == session::ConsoleMode::Terminal ? "terminal" : "bios";
}

}  // namespace varlo::control
