// The web console: the running connection served to web browsers over HTTP
// and a WebSocket (Boost.Beast on Boost.Asio; HTTPS and WSS through OpenSSL).
//
// The server runs an io_context on a thread of its own. Like the window it
// never touches the link: when the Session publishes a screen it takes the
// snapshot and sends each page the cells that changed since that page's last
// update, at most every 50 ms a page and only when the page has taken the
// previous one, so a slow page skips screens instead of queueing them. The
// messages are compressed where the browser offers it (permessage-deflate). Keys, Ctrl+Alt+Del, screen
// transfer, paste and the floppy image go into the Session's keyboard and
// requests.
//
// Two random tokens guard it: the full one and a view-only one. A request
// carries a token as ?token=... (the page's first load trades it for a
// cookie) or in the cookie; anything else gets 401. A view-only page that
// sends anything has its WebSocket closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/session/FrontEnd.h"

namespace varlo::web {

// The console font's glyphs as coverage bytes (0 or 255), 256 glyphs of
// CellW x CellH bytes, row by row.
struct FontGlyphs {
  int CellW = 9, CellH = 16;
  std::vector<uint8_t> Masks;
};

struct WebOptions {
  std::string Address = "127.0.0.1";
  uint16_t Port = 0;     // 0: any free port (the URL tells which)
  std::string TlsCert;   // with TlsKey: HTTPS and WSS
  std::string TlsKey;
  std::string ImagesDir; // the floppy images the page may choose; empty: none
  std::string Floppy;    // the image served at start, for the page's line
};

// "[ADDR:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080"); false with a reason.
bool ParseWebAddress(std::string_view text, std::string& address, uint16_t& port, std::string& error);

// The floppy images directly in dir that the board can be served (regular
// files, not links, not hidden, holding a FAT volume of a servable
// geometry), sorted; each file is looked at as it is listed.
std::vector<std::string> ListImages(const std::string& dir);

class WebConsole : public session::FrontEnd {
 public:
  WebConsole(session::Session& session, WebOptions options, FontGlyphs font);
  ~WebConsole() override;
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // Listens and starts the server's thread; the reason on failure.
  std::string Start();
  // The page's address with the full token, and with the view-only one.
  std::string Url() const;
  std::string ViewUrl() const;

  // What the session tells the pages (it is one of the session's front ends
  // while started).
  void Status(const std::string& text) override;
  void Message(const std::string& text) override;
  void ScreenPublished() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a web console and writes its start line (and, on an address other
// than loopback without TLS, a warning) to standard error.
std::unique_ptr<WebConsole> StartWebConsole(session::Session& session, const WebOptions& options,
                                            FontGlyphs font, std::string& error);

}  // namespace varlo::web
