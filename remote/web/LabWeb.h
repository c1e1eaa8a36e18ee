// The lab's web server: one server for every board of a `remotevarlo --lab`.
//
//   /                 the lab page: each board's name, state, port, floppy
//                     image, the last line of its screen and a miniature of
//                     the screen, kept up to date over the page's WebSocket
//   /board/NAME/      the board's console page, as the web console's
//   /metrics          the lab's metrics (the full token as a bearer or ?token=)
//
// Tokens, TLS, cookies and the checks of requests are the web console's
// (WebConsole.h): one full token and one view-only token for the whole lab.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/web/WebConsole.h"

namespace varlo::session {
class Session;
}

namespace varlo::web {

struct LabWebOptions {
  WebOptions Web;  // address, port and TLS; the images come with each board
  // The text /metrics serves; empty: no /metrics.
  std::function<std::string()> Metrics;
  // Whether a token other than the full one opens /metrics (the lab file's
  // token for the metrics alone); empty: none does.
  std::function<bool(std::string_view)> MetricsToken;
  // A board's last log lines, newest last; empty: the pages offer none.
  std::function<std::vector<std::string>(const std::string& board, size_t count)> LastLines;
};

struct LabBoardPage {
  std::string Name;
  std::string Port;
  std::string Floppy;     // the image served at start
  std::string ImagesDir;  // the images its page may choose; empty: none
};

class LabWeb {
 public:
  LabWeb(LabWebOptions options, FontGlyphs font);
  // Every board let go, the server's thread ended.
  ~LabWeb();
  LabWeb(const LabWeb&) = delete;
  LabWeb& operator=(const LabWeb&) = delete;

  // Listens and starts the server's thread; the reason on failure.
  std::string Start();
  // The lab page's address with the full token, and with the view-only one.
  std::string Url() const;
  std::string ViewUrl() const;

  // A board served from now on, at /board/NAME/, until RemoveBoard (which
  // returns once nothing of the server touches the session any more).
  // Both from one thread, the lab's.
  void AddBoard(const LabBoardPage& board, session::Session& session);
  void RemoveBoard(const std::string& name);

  // The console pages open on a board (any thread).
  int PagesWatching(const std::string& name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the lab's web server and writes its start line (and, on an address
// other than loopback without TLS, a warning) to standard error.
std::unique_ptr<LabWeb> StartLabWeb(LabWebOptions options, FontGlyphs font, std::string& error);

}  // namespace varlo::web
