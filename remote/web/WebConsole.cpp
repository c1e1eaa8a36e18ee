#include "WebConsole.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <utility>  // Asio 1.18's awaitable uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "Assets.h"
#include "KeyCodes.h"
#include "Messages.h"
#include "PasteTyper.h"
#include "Session.h"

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

namespace {

constexpr const char* kCookie = "varlo_token";
constexpr auto kTick = 25ms;       // paste pacing; the screen goes out every other tick
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kReadPiece = 16 * 1024;  // a page's message is read in pieces of at most this
constexpr auto kCadHold = 300ms;  // Ctrl and Alt held before and after the Delete of Ctrl+Alt+Del

std::string RandomToken() {
  uint8_t bytes[16];  // 128 bits
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for the web console's tokens");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool SameToken(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of `name` in a query string or a cookie header (sep '&' or ';').
std::string_view Param(std::string_view text, std::string_view name, char sep) {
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

bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

}  // namespace

bool ParseWebAddress(std::string_view text, std::string& address, uint16_t& port, std::string& error) {
  std::string_view portText = text;
  address = "127.0.0.1";
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    if (host.empty() || ec) {
      error = "--web " + std::string(text) + ": not an IP address";
      return false;
    }
    address = std::string(host);
  }
  unsigned value = 0;
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (value = static_cast<unsigned>(std::stoul(std::string(portText)))) > 65535) {
    error = "--web " + std::string(text) + ": the port must be a number 0-65535";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::vector<std::string> ListImages(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == std::filesystem::file_type::regular) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One open page: what it was last sent, and the wake-up of its writer.
struct Page {
  explicit Page(asio::any_io_executor ex) : Wake(ex) {}
  bool ViewOnly = false;
  bool Closing = false;      // a close is asked for; the writer sends it
  websocket::close_code CloseCode = websocket::close_code::normal;
  std::string CloseReason;
  bool Done = false;
  bool HasScreen = false;
  ScreenCells Sent{};
  int SentX = -1, SentY = -1;
  std::string SentState;
  asio::steady_timer Wake;
};

struct WebConsole::Impl {
  Impl(session::Session& s, WebOptions o, FontGlyphs f)
      : Sess(s), Options(std::move(o)), Font(std::move(f)), FullToken(RandomToken()), ViewToken(RandomToken()) {
    if (Font.Masks.size() != static_cast<size_t>(256 * Font.CellW * Font.CellH)) {
      Font.CellW = 9;
      Font.CellH = 16;
      Font.Masks.assign(256 * 9 * 16, 0);
    }
    if (!Options.Floppy.empty()) FloppyName = std::filesystem::path(Options.Floppy).filename().string();
  }

  session::Session& Sess;
  WebOptions Options;
  FontGlyphs Font;
  const std::string FullToken, ViewToken;
  bool Tls = false;
  uint16_t BoundPort = 0;

  asio::io_context Io{1};
  ssl::context Ssl{ssl::context::tls_server};
  tcp::acceptor Acceptor{Io};
  asio::steady_timer Ticker{Io};
  asio::steady_timer CadRelease{Io};
  bool CadBusy = false;  // a Ctrl+Alt+Del is being typed
  std::thread Thread;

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

  std::string Scheme() const { return Tls ? "https" : "http"; }
  std::string HostPart() const {
    return Options.Address.find(':') != std::string::npos ? "[" + Options.Address + "]" : Options.Address;
  }
  std::string BaseUrl() const { return Scheme() + "://" + HostPart() + ":" + std::to_string(BoundPort) + "/"; }

  void Note(const std::string& text) {
    std::lock_guard lock(TextMutex);
    NoteText = text;
  }

  Right RightOf(std::string_view token) const {
    // Both compared every time, in constant time.
    const bool full = SameToken(token, FullToken);
    const bool view = SameToken(token, ViewToken);
    return full ? Right::Full : view ? Right::View : Right::None;
  }

  // ---- the tick: screen, state, paste ----
  void Tick() {
    ++TickCount;
    if (Paste.Active()) {
      Paste.Pump(Sess.Keys());
      if (!Paste.Active()) Note("Pasted " + std::to_string(Paste.Total()) + " keys");
    }
    if (TickCount % 2 == 0) {
      if (Sess.TakeScreen(Snap)) std::copy(Snap.Cells.begin(), Snap.Cells.end(), Latest.begin());
      StateInfo st;
      st.State = session::StateText(Sess.State());
      st.Keyboard = Sess.Keys().PrintKBDState();
      const session::FloppyStatus floppy = Sess.FloppyServed();
      st.Floppy = floppy.Image.empty() ? FloppyName : std::filesystem::path(floppy.Image).filename().string();
      st.FloppyOn = floppy.On;
      st.Refresh = RefreshOn;
      {
        std::lock_guard lock(TextMutex);
        st.Status = StatusText;
        st.Note = NoteText;
      }
      LatestState = StateMessage(st);
      for (auto& page : Pages) page->Wake.cancel();
    }
    Ticker.expires_after(kTick);
    Ticker.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  // Ctrl+Alt+Del as a user types it: Ctrl and Alt go down, a moment later
  // Delete is pressed, and Ctrl and Alt are held a moment longer, so that the
  // board's looks at the shift state around the key find them held.
  void CtrlAltDel() {
    if (!Sess.Connected() || CadBusy) return;
    keyboard::Keyboard& kbd = Sess.Keys();
    const uint8_t before = kbd.ShiftFlags();
    CadBusy = true;
    if (!(before & keyboard::kCtrl)) kbd.KeyDown(0x1D, false, false);
    if (!(before & keyboard::kAlt)) kbd.KeyDown(0x38, false, false);
    CadRelease.expires_after(kCadHold);
    CadRelease.async_wait([this, before](boost::system::error_code ec) {
      if (ec) return;
      Sess.Keys().KeyDown(0x53, true, false);
      Sess.Keys().KeyUp(0x53, false);
      CadRelease.expires_after(kCadHold);
      CadRelease.async_wait([this, before](boost::system::error_code ec2) {
        if (ec2) return;
        if (!(before & keyboard::kAlt)) Sess.Keys().KeyUp(0x38, false);
        if (!(before & keyboard::kCtrl)) Sess.Keys().KeyUp(0x1D, false);
        CadBusy = false;
      });
    });
  }

  // ---- page messages ----
  void Refuse(Page& page, websocket::close_code code, std::string reason) {
    if (page.Closing) return;
    page.Closing = true;
    page.CloseCode = code;
    page.CloseReason = std::move(reason);
    page.Wake.cancel();
  }

  void Handle(Page& page, std::string_view text) {
    DecodedMessage d = DecodePageMessage(text);
    if (!d.Message) return Refuse(page, websocket::close_code::bad_payload, d.Error);
    if (page.ViewOnly) return Refuse(page, websocket::close_code::policy_error, "view only");
    keyboard::Keyboard& kbd = Sess.Keys();
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, KeyMessage>) {
            if (!Sess.Connected()) return;
            auto key = KeyForCode(m.Code);
            if (!key) return;  // a key the board has no code for
            if (m.Down) {
              const bool nav = key->Navigation || (key->Keypad && !(kbd.ShiftFlags() & keyboard::kNumLock));
              kbd.KeyDown(key->Scan, nav, m.Repeat);
            } else {
              kbd.KeyUp(key->Scan, false);
            }
          } else if constexpr (std::is_same_v<M, FocusMessage>) {
            kbd.FormActivate(m.Caps, m.Num, m.Scroll, std::nullopt);
          } else if constexpr (std::is_same_v<M, BlurMessage>) {
            kbd.FocusLost();
          } else if constexpr (std::is_same_v<M, RebootMessage>) {
            CtrlAltDel();
          } else if constexpr (std::is_same_v<M, RefreshMessage>) {
            RefreshOn = m.On;
            Sess.SetScreenRefreshRequest(m.On);
          } else if constexpr (std::is_same_v<M, PasteMessage>) {
            if (!Sess.Connected()) return Note("Not connected: nothing pasted");
            const size_t skipped = Paste.Start(m.Text);
            std::string said = "Pasting " + std::to_string(Paste.Total()) + " keys";
            if (skipped) said += ", " + std::to_string(skipped) + " characters skipped (no key types them)";
            Note(said);
          } else if constexpr (std::is_same_v<M, FloppyMessage>) {
            const std::vector<std::string> names =
                Options.ImagesDir.empty() ? std::vector<std::string>{} : ListImages(Options.ImagesDir);
            if (std::find(names.begin(), names.end(), m.Image) == names.end())
              return Refuse(page, websocket::close_code::policy_error, "no such image");
            if (!Sess.Connected()) return Note("Not connected: the image is served from the next connect");
            Sess.ChangeImage((std::filesystem::path(Options.ImagesDir) / m.Image).string());
          } else if constexpr (std::is_same_v<M, ServeMessage>) {
            if (!Sess.Connected()) return Note("Not connected: the floppy is set at the next connect");
            Sess.ServeFloppy(m.On);
          }
        },
        *d.Message);
  }

  // ---- WebSocket ----
  template <class Ws>
  awaitable<void> Writer(std::shared_ptr<Ws> ws, std::shared_ptr<Page> page) {
    boost::system::error_code ec;
    while (!page->Done) {
      if (page->Closing) {
        co_await ws->async_close(websocket::close_reason(page->CloseCode, page->CloseReason),
                                 asio::redirect_error(use_awaitable, ec));
        break;
      }
      std::string out;
      if (!page->HasScreen || page->Sent != Latest || page->SentX != Snap.CurX || page->SentY != Snap.CurY) {
        out = ScreenMessage(page->HasScreen ? &page->Sent : nullptr, Latest, Snap.CurX, Snap.CurY,
                            page->SentX != Snap.CurX || page->SentY != Snap.CurY);
        page->Sent = Latest;
        page->SentX = Snap.CurX;
        page->SentY = Snap.CurY;
        page->HasScreen = true;
        if (!out.empty()) {
          co_await ws->async_write(asio::buffer(out), asio::redirect_error(use_awaitable, ec));
          if (ec) break;
        }
      }
      if (page->SentState != LatestState) {
        page->SentState = LatestState;
        co_await ws->async_write(asio::buffer(page->SentState), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      if (page->Done || page->Closing) continue;
      page->Wake.expires_after(24h);
      co_await page->Wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    page->Done = true;
  }

  template <class Stream>
  awaitable<void> ServeSocket(Stream stream, http::request<http::string_body> req, bool viewOnly) {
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
    boost::system::error_code ec;
    co_await ws->async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    ws->text(true);
    HelloInfo hello;
    hello.ViewOnly = viewOnly;
    hello.CellW = Font.CellW;
    hello.CellH = Font.CellH;
    if (!Options.ImagesDir.empty() && !viewOnly) hello.Images = ListImages(Options.ImagesDir);
    const std::string helloText = HelloMessage(hello);
    co_await ws->async_write(asio::buffer(helloText), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;

    auto page = std::make_shared<Page>(Io.get_executor());
    page->ViewOnly = viewOnly;
    Pages.push_back(page);
    asio::co_spawn(Io, Writer(ws, page), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws->async_read_some(buffer, kReadPiece, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (!page->Closing && buffer.size() > kMaxPageMessage)
        Refuse(*page, websocket::close_code::too_big, "message too long");
      // A refused page's messages are read and dropped until its close.
      if (page->Closing) {
        buffer.consume(buffer.size());
        continue;
      }
      if (!ws->is_message_done()) continue;
      if (!ws->got_text()) {
        Refuse(*page, websocket::close_code::bad_payload, "text messages only");
      } else {
        const auto data = buffer.data();
        Handle(*page, std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    page->Done = true;
    page->Wake.cancel();
    Pages.remove(page);
    // A page closed with a key held never sends its release: Shift, Ctrl
    // and Alt are let go as when the screen loses the focus.
    if (!viewOnly) Sess.Keys().FocusLost();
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
        if (path != "/ws") {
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
        co_await ServeSocket(std::move(stream), std::move(req), right == Right::View);
        co_return;
      }
      if (!queryToken.empty() && path == "/") {
        // The token is traded for a cookie, and the address loses it.
        http::response<http::string_body> res{http::status::see_other, req.version()};
        res.set(http::field::location, "/");
        std::string cookie = std::string(kCookie) + "=" + std::string(queryToken) +
                             "; Path=/; HttpOnly; SameSite=Strict";
        if (Tls) cookie += "; Secure";
        res.set(http::field::set_cookie, cookie);
        res.keep_alive(keep);
        if (!co_await Reply(stream, std::move(res))) break;
        continue;
      }
      const Asset* asset = path == "/font" ? nullptr : FindAsset(path);
      http::response<http::string_body> res{http::status::ok, req.version()};
      if (path == "/font") {
        res.set(http::field::content_type, "application/octet-stream");
        res.body().assign(Font.Masks.begin(), Font.Masks.end());
      } else if (asset) {
        res.set(http::field::content_type, asset->Type);
        res.body().assign(asset->Data, asset->Size);
      } else {
        res = Text(http::status::not_found, req.version(), keep, "Not found\n");
      }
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

  awaitable<void> ServeTls(beast::tcp_stream tcpStream) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), Ssl);
    beast::get_lowest_layer(stream).expires_after(30s);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await ServeHttp(std::move(stream));
  }

  awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await Acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      beast::tcp_stream stream(std::move(socket));
      if (Tls)
        asio::co_spawn(Io, ServeTls(std::move(stream)), asio::detached);
      else
        asio::co_spawn(Io, ServeHttp(std::move(stream)), asio::detached);
    }
  }
};

WebConsole::WebConsole(session::Session& session, WebOptions options, FontGlyphs font)
    : impl_(std::make_unique<Impl>(session, std::move(options), std::move(font))) {}

WebConsole::~WebConsole() {
  if (impl_->Thread.joinable()) {
    asio::post(impl_->Io, [this] {
      boost::system::error_code ec;
      impl_->Acceptor.close(ec);
      impl_->Ticker.cancel();
      impl_->CadRelease.cancel();
      impl_->Io.stop();
    });
    impl_->Thread.join();
  }
}

std::string WebConsole::Start() {
  Impl& d = *impl_;
  try {
    if (!d.Options.TlsCert.empty()) {
      d.Ssl.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      d.Ssl.use_certificate_chain_file(d.Options.TlsCert);
      d.Ssl.use_private_key_file(d.Options.TlsKey, ssl::context::pem);
      d.Tls = true;
    }
  } catch (const std::exception& e) {
    return "--web-tls: cannot load the certificate or key: " + std::string(e.what());
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(d.Options.Address, ec);
  if (ec) return "--web " + d.Options.Address + ": not an IP address";
  const tcp::endpoint endpoint(address, d.Options.Port);
  const std::string where = d.Options.Address + ":" + std::to_string(d.Options.Port);
  d.Acceptor.open(endpoint.protocol(), ec);
  if (!ec) d.Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.Acceptor.bind(endpoint, ec);
  if (!ec) d.Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + where + ": " + ec.message();
  d.BoundPort = d.Acceptor.local_endpoint().port();
  asio::co_spawn(d.Io, d.Accept(), asio::detached);
  asio::post(d.Io, [&d] { d.Tick(); });
  d.Thread = std::thread([&d] { d.Io.run(); });
  return {};
}

std::string WebConsole::Url() const { return impl_->BaseUrl() + "?token=" + impl_->FullToken; }
std::string WebConsole::ViewUrl() const { return impl_->BaseUrl() + "?token=" + impl_->ViewToken; }

void WebConsole::Status(const std::string& text) {
  std::lock_guard lock(impl_->TextMutex);
  impl_->StatusText = text;
}

void WebConsole::Message(const std::string& text) { impl_->Note(text); }

std::unique_ptr<WebConsole> StartWebConsole(session::Session& session, const WebOptions& options, FontGlyphs font,
                                            std::string& error) {
  auto web = std::make_unique<WebConsole>(session, options, std::move(font));
  error = web->Start();
  if (!error.empty()) return nullptr;
  std::fprintf(stderr, "remotevarlo: web console at %s, view only at %s\n", web->Url().c_str(),
               web->ViewUrl().c_str());
  if (options.TlsCert.empty() && !IsLoopback(options.Address))
    std::fprintf(stderr,
                 "remotevarlo: warning: the web console on %s is not encrypted: anyone on the network can read its "
                 "token and the screen (use --web-tls CERT KEY, or an SSH tunnel)\n",
                 options.Address.c_str());
  std::fflush(stderr);
  return web;
}

}  // namespace varlo::web
