// A second front end on a running Session besides the window or the headless
// loop (the web console): it reads the screen and feeds keys through the
// Session itself, and hears the status texts and RemoteVarlo's messages from
// the front end that owns the Session's hooks. Both calls may come from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace varlo::session {

class Session;

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void Status(const std::string& text) = 0;   // "Ping!", the byte count, ...
  virtual void Message(const std::string& text) = 0;  // one line of RemoteVarlo's own
};

// Starts a front end on a session; on failure nothing, with the reason in error.
using FrontEndMaker = std::function<std::unique_ptr<FrontEnd>(Session&, std::string& error)>;

}  // namespace varlo::session
