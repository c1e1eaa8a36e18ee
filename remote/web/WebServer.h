// The web console's server, shared by its source files: WebConsole.cpp
// (tokens, the tick, the page's messages, set-up, plain HTTP and WebSocket),
// WebConsoleTls.cpp (HTTP over TLS), WebSocketTls.cpp (the WebSocket over
// TLS) and LabWeb.cpp (the lab's pages). The serving templates below are
// instantiated for each stream in a file of its own, so that the files
// compile side by side.
//
// A Server listens, checks tokens and routes; what its WebSockets show
// comes from a Feed: a Console (one session's pages) or the lab's list.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <utility>  // Asio 1.18's awaitable uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "remote/web/Assets.h"
#include "remote/web/Messages.h"
#include "remote/keyboard/PasteTyper.h"
#include "remote/session/Session.h"
#include "remote/web/WebConsole.h"

namespace varlo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

inline constexpr const char* kCookie = "varlo_token";
inline constexpr size_t kHeaderLimit = 8 * 1024;
inline constexpr size_t kReadPiece = 16 * 1024;  // a page's message is read in pieces of at most this
inline constexpr auto kScreenEvery = 50ms;       // a page gets a screen update at most this often

inline bool SameToken(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of `name` in a query string or a cookie header (sep '&' or ';').
inline std::string_view Param(std::string_view text, std::string_view name, char sep) {
  while (!text.empty()) {
    size_t end = text.find(sep);
    std::string_view item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

enum class Right { None, View, Full };

// One open page: what it was last sent, and the wake-up of its writer.
struct Page {
  explicit Page(asio::any_io_executor ex) : Wake(ex) {}
  bool ViewOnly = false;
  bool Closing = false;      // a close is asked for; the writer sends it
  websocket::close_code CloseCode = websocket::close_code::normal;
  std::string CloseReason;
  bool Done = false;
  // A console page.
  bool HasScreen = false;
  ScreenCells Sent{};
  int SentX = -1, SentY = -1;
  std::string SentState;
  std::chrono::steady_clock::time_point SentAt{};  // of the last screen update
  bool Holding = false;  // a change waits for SentAt + kScreenEvery
  // The lab page: the version of each board's line it was sent.
  std::map<std::string, uint64_t> SentBoards;
  asio::steady_timer Wake;
};

// What a WebSocket page shows and what it may say: one session's console,
// or the lab's boards. Used on the server's thread only.
struct Feed {
  virtual ~Feed() = default;
  // The messages a page gets first (its hello).
  virtual std::vector<std::string> Opening(bool viewOnly) = 0;
  virtual void Opened(const std::shared_ptr<Page>& page) = 0;
  virtual void Closed(const std::shared_ptr<Page>& page) = 0;
  // What the page is to be sent now, into out; or, when a change must wait,
  // the time to look again.
  virtual std::optional<std::chrono::steady_clock::time_point> Next(Page& page, std::vector<std::string>& out) = 0;
  virtual void Handle(Page& page, std::string_view text) = 0;

  static void Refuse(Page& page, websocket::close_code code, std::string reason) {
    if (page.Closing) return;
    page.Closing = true;
    page.CloseCode = code;
    page.CloseReason = std::move(reason);
    page.Wake.cancel();
  }
};

struct ConsoleOptions {
  std::string ImagesDir;  // the floppy images the page may choose; empty: none
  std::string Floppy;     // the image served at start, for the page's line
  // The board's last log lines, for the page's "Last lines"; empty: none.
  std::function<std::vector<std::string>(size_t count)> LastLines;
};

// One session's console pages. It is a front end of the session while
// attached; Detach (on the server's thread) lets the session go, after
// which its pages are closed and nothing touches the session again.
struct Console : session::FrontEnd, Feed, std::enable_shared_from_this<Console> {
  Console(asio::io_context& io, session::Session& s, ConsoleOptions o, const FontGlyphs& font);

  asio::io_context& Io;
  session::Session* Sess;  // nullptr once detached
  ConsoleOptions Options;
  const FontGlyphs& Font;
  asio::steady_timer Ticker{Io};
  asio::steady_timer CadRelease{Io};
  bool CadBusy = false;  // a Ctrl+Alt+Del is being typed
  bool Ticking = false;  // the tick runs while pages are open or a paste is typed

  // A new screen published by the session wakes the server's thread while
  // pages are open, one wake-up waiting at a time; ScreenNew tells the lab's
  // list either way.
  std::atomic<bool> PublishPending{false};
  std::atomic<bool> ScreenNew{true};
  std::atomic<int> PageCount{0};

  // Server thread only.
  std::list<std::shared_ptr<Page>> Pages;
  session::ScreenSnapshot Snap;
  ScreenCells Latest{};
  std::string LatestState;
  keyboard::PasteTyper Paste;
  std::string FloppyName;  // the image given at start, shown until the session has one
  bool RefreshOn = false;
  int TickCount = 0;

  // From any thread.
  std::mutex TextMutex;
  std::string StatusText, NoteText;

  void Note(const std::string& text) {
    std::lock_guard lock(TextMutex);
    NoteText = text;
  }

  // The session's calls (its thread).
  void Status(const std::string& text) override {
    std::lock_guard lock(TextMutex);
    StatusText = text;
  }
  void Message(const std::string& text) override { Note(text); }
  void ScreenPublished() override;

  // Server thread: stop hearing the session and close the pages.
  void Detach();
  // The floppy image's name as the pages show it.
  std::string FloppyShown() const;
  // Takes the session's newest screen into Latest; whether there was one.
  bool TakeLatest();

  // ---- the tick: screen, state, paste ----
  // Every kTick: paste pacing; every other one, the screen and the state to the pages.
  void StartTicking();
  void Tick();
  void OnPublished();

  // Ctrl+Alt+Del as a user types it (Ctrl and Alt held around the Delete).
  void CtrlAltDel();

  // The Feed.
  std::vector<std::string> Opening(bool viewOnly) override;
  void Opened(const std::shared_ptr<Page>& page) override;
  void Closed(const std::shared_ptr<Page>& page) override;
  std::optional<std::chrono::steady_clock::time_point> Next(Page& page, std::vector<std::string>& out) override;
  void Handle(Page& page, std::string_view text) override;
};

// What the page is served from the path under a console's root ("" is the
// page, "console.js", "font", ...): false when there is no such file.
bool ConsoleFile(Console& console, std::string_view file, std::string_view query,
                 http::response<http::string_body>& res);

struct Server {
  Server(WebOptions o, FontGlyphs f);
  virtual ~Server() = default;

  WebOptions Options;
  FontGlyphs Font;
  const std::string FullToken, ViewToken;
  bool Tls = false;
  uint16_t BoundPort = 0;
  // /metrics (the full token as a bearer or ?token=); empty: not served.
  std::function<std::string()> Metrics;
  // Another token that opens /metrics (and nothing else); empty: none.
  std::function<bool(std::string_view)> MetricsToken;

  asio::io_context Io{1};
  ssl::context Ssl{ssl::context::tls_server};
  tcp::acceptor Acceptor{Io};
  std::thread Thread;

  // Listens (the reason on failure); Run starts the server's thread.
  std::string Listen();
  void Run();
  // Ends the server's thread, after what (on that thread) stop() does.
  void Stop(std::function<void()> stop);

  std::string Scheme() const { return Tls ? "https" : "http"; }
  // On every address (0.0.0.0, ::) the page is opened by the host's name.
  std::string UrlHost;
  std::string HostPart() const {
    if (!UrlHost.empty()) return UrlHost;
    return Options.Address.find(':') != std::string::npos ? "[" + Options.Address + "]" : Options.Address;
  }
  std::string BaseUrl() const { return Scheme() + "://" + HostPart() + ":" + std::to_string(BoundPort) + "/"; }

  Right RightOf(std::string_view token) const {
    // Both compared every time, in constant time.
    const bool full = SameToken(token, FullToken);
    const bool view = SameToken(token, ViewToken);
    return full ? Right::Full : view ? Right::View : Right::None;
  }

  // ---- routes ----
  // The feed of the WebSocket at path; nullptr: none there.
  virtual std::shared_ptr<Feed> SocketAt(std::string_view path) = 0;
  // Whether path is a page whose address may carry the token (traded for a cookie).
  virtual bool IsPage(std::string_view path) const = 0;
  // The answer to a GET of path (by a token of right); false: not found.
  virtual bool Respond(std::string_view path, std::string_view query, Right right,
                       http::response<http::string_body>& res) = 0;

  // ---- WebSocket ----
  template <class Ws>
  awaitable<void> Writer(std::shared_ptr<Ws> ws, std::shared_ptr<Page> page, std::shared_ptr<Feed> feed) {
    boost::system::error_code ec;
    while (!page->Done) {
      if (page->Closing) {
        co_await ws->async_close(websocket::close_reason(page->CloseCode, page->CloseReason),
                                 asio::redirect_error(use_awaitable, ec));
        break;
      }
      std::vector<std::string> out;
      if (const auto due = feed->Next(*page, out)) {
        page->Wake.expires_at(*due);
        page->Holding = true;
        co_await page->Wake.async_wait(asio::redirect_error(use_awaitable, ec));
        page->Holding = false;
        continue;
      }
      bool failed = false;
      for (const std::string& message : out) {
        co_await ws->async_write(asio::buffer(message), asio::redirect_error(use_awaitable, ec));
        if ((failed = static_cast<bool>(ec))) break;
      }
      if (failed) break;
      if (!out.empty() || page->Done || page->Closing) continue;
      page->Wake.expires_after(24h);
      co_await page->Wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    page->Done = true;
  }

  template <class Stream>
  awaitable<void> ServeSocket(Stream stream, http::request<http::string_body> req, bool viewOnly,
                              std::shared_ptr<Feed> feed) {
    beast::get_lowest_layer(stream).expires_never();
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "remotevarlo");
    }));
    // The page's limit is checked below, piece by piece, so that a message
    // over it gets its close code (1009) in a close handshake; the library's
    // own limit (which drops the connection) only bounds what is read and
    // dropped meanwhile.
    ws->read_message_max(16 * kMaxPageMessage);
    // A scrolled screen differs from the last in nearly every cell, yet its
    // lines are the last screen's moved up: compressed (where the browser
    // offers it, as every current one does) a teletype's updates take less
    // than the serial line's own bytes.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.client_enable = true;
    ws->set_option(deflate);
    boost::system::error_code ec;
    co_await ws->async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    ws->text(true);
    for (const std::string& message : feed->Opening(viewOnly)) {
      co_await ws->async_write(asio::buffer(message), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }

    auto page = std::make_shared<Page>(Io.get_executor());
    page->ViewOnly = viewOnly;
    feed->Opened(page);
    asio::co_spawn(Io, Writer(ws, page, feed), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws->async_read_some(buffer, kReadPiece, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (!page->Closing && buffer.size() > kMaxPageMessage)
        Feed::Refuse(*page, websocket::close_code::too_big, "message too long");
      // A refused page's messages are read and dropped until its close.
      if (page->Closing) {
        buffer.consume(buffer.size());
        continue;
      }
      if (!ws->is_message_done()) continue;
      if (!ws->got_text()) {
        Feed::Refuse(*page, websocket::close_code::bad_payload, "text messages only");
      } else {
        const auto data = buffer.data();
        feed->Handle(*page, std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    page->Done = true;
    page->Wake.cancel();
    feed->Closed(page);
  }

  // ---- HTTP ----
  template <class Stream>
  awaitable<bool> Reply(Stream& stream, http::response<http::string_body> res) {
    res.set(http::field::server, "remotevarlo");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    co_return !ec && res.keep_alive();
  }

  static http::response<http::string_body> Text(http::status status, unsigned version, bool keepAlive,
                                                std::string body) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    return res;
  }

  template <class Stream>
  awaitable<void> ServeHttp(Stream stream) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(4096);
      beast::get_lowest_layer(stream).expires_after(30s);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        break;
      if (ec) {
        const http::status status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                    : ec == http::error::body_limit ? http::status::payload_too_large
                                                                    : http::status::bad_request;
        co_await Reply(stream, Text(status, 11, false, std::string(http::obsolete_reason(status)) + "\n"));
        break;
      }
      http::request<http::string_body> req = parser.release();
      const std::string_view target(req.target().data(), req.target().size());
      const size_t q = target.find('?');
      const std::string_view path = target.substr(0, q);
      const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
      const std::string_view queryToken = Param(query, "token", '&');
      std::string cookieHeader(req[http::field::cookie]);
      const std::string_view cookieToken = Param(cookieHeader, kCookie, ';');
      Right right = RightOf(queryToken.empty() ? cookieToken : queryToken);
      const bool keep = req.keep_alive();
      if (Metrics && path == "/metrics") {
        // A scraper's: the full token as a bearer or in the address; the
        // view-only token and the browser's cookie are not enough.
        std::string_view auth(req[http::field::authorization].data(), req[http::field::authorization].size());
        const std::string_view bearer = auth.substr(0, 7) == "Bearer " ? auth.substr(7) : std::string_view{};
        const std::string_view given = bearer.empty() ? queryToken : bearer;
        right = RightOf(given);
        if (right != Right::Full && !(MetricsToken && MetricsToken(given))) {
          auto res = Text(http::status::unauthorized, req.version(), false, "Unauthorized: the full token is needed.\n");
          res.set(http::field::www_authenticate, "Bearer");
          co_await Reply(stream, std::move(res));
          break;
        }
        auto res = Text(http::status::ok, req.version(), keep, Metrics());
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        if (!co_await Reply(stream, std::move(res))) break;
        continue;
      }
      if (right == Right::None) {
        co_await Reply(stream, Text(http::status::unauthorized, req.version(), false,
                                    "Unauthorized: open the address remotevarlo printed, with its token.\n"));
        break;
      }
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await Reply(stream, Text(http::status::method_not_allowed, req.version(), false, "Method not allowed\n"));
        break;
      }
      if (websocket::is_upgrade(req)) {
        std::shared_ptr<Feed> feed = SocketAt(path);
        if (!feed) {
          co_await Reply(stream, Text(http::status::not_found, req.version(), false, "Not found\n"));
          break;
        }
        // Only the page this server gave out may open the socket: the
        // browser's Origin must be this very host.
        const std::string origin(req[http::field::origin]);
        const std::string host(req[http::field::host]);
        if (host.empty() || origin != Scheme() + "://" + host) {
          co_await Reply(stream, Text(http::status::forbidden, req.version(), false, "Forbidden: foreign origin\n"));
          break;
        }
        co_await ServePage(std::move(stream), std::move(req), right == Right::View, std::move(feed));
        co_return;
      }
      if (!queryToken.empty() && IsPage(path)) {
        // The token is traded for a cookie, and the address loses it.
        http::response<http::string_body> res{http::status::see_other, req.version()};
        res.set(http::field::location, std::string(path));
        std::string cookie = std::string(kCookie) + "=" + std::string(queryToken) +
                             "; Path=/; HttpOnly; SameSite=Strict";
        if (Tls) cookie += "; Secure";
        res.set(http::field::set_cookie, cookie);
        res.keep_alive(keep);
        if (!co_await Reply(stream, std::move(res))) break;
        continue;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      if (!Respond(path, query, right, res)) res = Text(http::status::not_found, req.version(), keep, "Not found\n");
      res.version(req.version());
      res.keep_alive(keep);
      if (req.method() == http::verb::head) {
        res.prepare_payload();
        res.body().clear();
      }
      if (!co_await Reply(stream, std::move(res))) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // A TLS connection: the handshake, then HTTP over it (WebConsoleTls.cpp).
  awaitable<void> ServeTls(beast::tcp_stream tcpStream);
  // A page's WebSocket on each stream: ServeSocket, instantiated in
  // WebConsole.cpp for the plain one and in WebSocketTls.cpp for TLS.
  awaitable<void> ServePage(beast::tcp_stream stream, http::request<http::string_body> req, bool viewOnly,
                            std::shared_ptr<Feed> feed);
  awaitable<void> ServePage(beast::ssl_stream<beast::tcp_stream> stream, http::request<http::string_body> req,
                            bool viewOnly, std::shared_ptr<Feed> feed);

  awaitable<void> Accept();
};

// After the start line: on every address, the addresses it answers on; on
// an address other than loopback without TLS, a warning.
void SayAddresses(const WebOptions& options);

// The web console of one session: its pages at the server's root.
struct WebConsole::Impl : Server {
  Impl(session::Session& s, WebOptions o, FontGlyphs f);
  std::shared_ptr<Console> Con;

  std::shared_ptr<Feed> SocketAt(std::string_view path) override;
  bool IsPage(std::string_view path) const override { return path == "/"; }
  bool Respond(std::string_view path, std::string_view query, Right right,
               http::response<http::string_body>& res) override;
};

}  // namespace varlo::web
