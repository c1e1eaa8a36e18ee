/*
 * Serves one session's console to web browsers: a Server listens (with TLS when a certificate is
 * given) and runs each connection as a coroutine on its own io_context thread, while a Console
 * feeds every open page the session's screen, state and notes and turns the pages' messages into
 * keys, pastes and floppy requests. ScreenPublished, Status and Message are the session's calls
 * into it. Everything touching Pages, Latest and the timers runs on the server's thread, reached
 * through asio::post. A repeating tick paces pastes and, every other tick, rebuilds the state
 * message and wakes each page's writer, which asks Next what to send. WebConsole::Start listens,
 * then registers the console with the session, then starts the thread; the destructor detaches the
 * console on that thread before ending it.
 */
#include "remote/web/WebConsole.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "remote/web/KeyCodes.h"
#include "common/ServableImage.h"
#include "remote/web/WebServer.h"

namespace varlo::web {

namespace {

constexpr auto kTick = 25ms;       // paste pacing; the state (and any screen missed) every other tick
constexpr auto kCadHold = 300ms;  // Ctrl and Alt held before and after the Delete of Ctrl+Alt+Del

// A fresh random token: 16 bytes as 32 lowercase hex digits, e.g. a byte 0xa7 gives "a7".
// getrandom may return fewer bytes than asked or be interrupted, so it is called again until all
// 16 are filled; any other failure throws, so no server is built without tokens.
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

// An address that does not parse counts as not loopback, so SayAddresses warns about it.
bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

// The addresses of this host's interfaces that are up, as a listener on
// the unspecified address answers on them: IPv4 for 0.0.0.0, IPv6 (but
// link-local ones, which need a zone) too for ::.
std::vector<std::string> InterfaceAddresses(bool v6) {
  // Each address appears once even when several interfaces carry it; if the interface list cannot
  // be read the result is empty.
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in a{};
      std::memcpy(&a, i->ifa_addr, sizeof a);
      if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) continue;
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 a{};
      std::memcpy(&a, i->ifa_addr, sizeof a);
      if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) || inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) == nullptr)
        continue;
    } else {
      continue;
    }
    if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
  }
  freeifaddrs(list);
  return found;
}

// One byte fewer than the buffer is offered, so the zeroed last byte ends the name even if
// gethostname truncates it without a terminator; a failure gives "".
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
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
  // At most five digits are let through to stoul, so it cannot overflow; the range check then
  // rejects 65536 to 99999.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (value = static_cast<unsigned>(std::stoul(std::string(portText)))) > 65535) {
    error = "--web " + std::string(text) + ": the port must be a number 0-65535";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::vector<std::string> ListImages(const std::string& dir) { return common::ListServableImages(dir); }

Server::Server(WebOptions o, FontGlyphs f)
    : Options(std::move(o)), Font(std::move(f)), FullToken(RandomToken()), ViewToken(RandomToken()) {
  // A font whose mask size does not match its cell size is replaced by blank 9x16 cells (256*9*16
  // = 36864 zero bytes), so the page always gets a font of the size the hello announces.
  if (Font.Masks.size() != static_cast<size_t>(256 * Font.CellW * Font.CellH)) {
    Font.CellW = 9;
    Font.CellH = 16;
    Font.Masks.assign(256 * 9 * 16, 0);
  }
}

Console::Console(asio::io_context& io, session::Session& s, ConsoleOptions o, const FontGlyphs& font)
    : Io(io), Sess(&s), Options(std::move(o)), Font(font) {
  // Only the file name is kept; it is what the page shows until the session reports an image of
  // its own.
  if (!Options.Floppy.empty()) FloppyName = std::filesystem::path(Options.Floppy).filename().string();
}

// Prefers the image the session says it serves; once detached, or while the session has none, the
// name given at start is shown.
std::string Console::FloppyShown() const {
  if (!Sess) return FloppyName;
  const session::FloppyStatus floppy = Sess->FloppyServed();
  return floppy.Image.empty() ? FloppyName : std::filesystem::path(floppy.Image).filename().string();
}

// Snap is kept as well as Latest because Next compares and sends its cursor position.
bool Console::TakeLatest() {
  if (!Sess || !Sess->TakeScreen(Snap)) return false;
  std::copy(Snap.Cells.begin(), Snap.Cells.end(), Latest.begin());
  return true;
}

// The Ticking flag keeps a second timer chain from starting. Tick raises TickCount from 1 to 2
// before testing it, so its first run takes the even branch.
void Console::StartTicking() {
  if (Ticking || !Sess) return;
  Ticking = true;
  TickCount = 1;  // the first tick takes the screen and the state
  Tick();
}

void Console::Tick() {
  // Stopping clears Ticking, so a later page or paste can start the tick again through
  // StartTicking.
  if (!Sess || (Pages.empty() && !Paste.Active())) {
    Ticking = false;
    return;
  }
  ++TickCount;
  // The paste is pumped on every 25 ms tick; when it finishes, its closing text becomes the note
  // shown in the state.
  if (Paste.Active()) {
    Paste.Pump(Sess->Keys());
    if (!Paste.Active()) Note(Paste.DoneText());
  }
  // Every second tick, i.e. every 50 ms: the screen is taken even if no publish wake-up arrived,
  // and the state message is rebuilt from the session and the texts set from other threads.
  if (TickCount % 2 == 0) {
    TakeLatest();
    StateInfo st;
    st.State = session::StateText(Sess->State());
    st.Keyboard = Sess->Keys().PrintKBDState();
    const session::FloppyStatus floppy = Sess->FloppyServed();
    st.Floppy = FloppyShown();
    st.FloppyOn = floppy.On && floppy.Mode != session::FloppyMode::NotServed;
    st.Refresh = RefreshOn;
    {
      std::lock_guard lock(TextMutex);
      st.Status = StatusText;
      st.Note = NoteText;
    }
    LatestState = StateMessage(st);
    // Cancelling the wake makes each page's writer loop and call Next, which sends whatever
    // changed or returns the time to look again.
    for (auto& page : Pages) page->Wake.cancel();
  }
  Ticker.expires_after(kTick);
  // The handler holds a shared pointer, so the Console outlives a pending wait; a cancelled wait
  // (Detach) ends the chain.
  Ticker.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Tick();
  });
}

void Console::ScreenPublished() {
  // ScreenNew is set even with no page open. The exchange lets only one wake-up wait in the queue,
  // however often the session publishes, and nothing is posted while PageCount is zero.
  ScreenNew = true;
  if (PageCount.load() == 0 || PublishPending.exchange(true)) return;
  asio::post(Io, [self = shared_from_this()] {
    self->PublishPending = false;
    self->OnPublished();
  });
}

// Without a page the tick keeps the latest screen; a page holding a change
// back takes the latest when its time comes.
void Console::OnPublished() {
  // After Detach, TakeLatest fails, so a wake-up that arrives late does nothing.
  if (Pages.empty() || !TakeLatest()) return;
  for (auto& page : Pages)
    if (!page->Holding) page->Wake.cancel();
}

void Console::Detach() {
  if (!Sess) return;
  // Leaving the session first keeps it from calling in while the pages are being closed.
  Sess->RemoveFrontEnd(this);
  // A paste or a Ctrl+Alt+Del under way ends here.
  Ticker.cancel();
  CadRelease.cancel();
  Sess = nullptr;
  // Each page is only marked for closing; it leaves Pages later, through Closed, when its
  // connection ends.
  for (auto& page : Pages) Refuse(*page, websocket::close_code::going_away, "the board is no longer served");
}

// Ctrl+Alt+Del as a user types it: Ctrl and Alt go down, a moment later
// Delete is pressed, and Ctrl and Alt are held a moment longer, so that the
// board's looks at the shift state around the key find them held.
void Console::CtrlAltDel() {
  // Nothing happens while a previous one is still being typed or while the session is not
  // connected.
  if (!Sess || !Sess->Connected() || CadBusy) return;
  keyboard::Keyboard& kbd = Sess->Keys();
  const uint8_t before = kbd.ShiftFlags();
  CadBusy = true;
  // Only the modifiers not already held (by the flags read before) are pressed, and only those are
  // released later, so a modifier the user holds stays held.
  if (!(before & keyboard::kCtrl)) kbd.KeyDown(0x1D, false, false);
  if (!(before & keyboard::kAlt)) kbd.KeyDown(0x38, false, false);
  CadRelease.expires_after(kCadHold);
  // Two waits of kCadHold each: Delete is pressed and released after the first, the pressed
  // modifiers are released after the second, about 600 ms in all. A cancelled wait or a detached
  // console ends the sequence early.
  CadRelease.async_wait([self = shared_from_this(), before](boost::system::error_code ec) {
    if (ec || !self->Sess) return;
    // Delete goes down with the navigation flag set, as Handle sets it for navigation keys.
    self->Sess->Keys().KeyDown(0x53, true, false);
    self->Sess->Keys().KeyUp(0x53, false);
    self->CadRelease.expires_after(kCadHold);
    self->CadRelease.async_wait([self, before](boost::system::error_code ec2) {
      if (ec2 || !self->Sess) return;
      if (!(before & keyboard::kAlt)) self->Sess->Keys().KeyUp(0x38, false);
      if (!(before & keyboard::kCtrl)) self->Sess->Keys().KeyUp(0x1D, false);
      self->CadBusy = false;
    });
  });
}

std::vector<std::string> Console::Opening(bool viewOnly) {
  HelloInfo hello;
  hello.ViewOnly = viewOnly;
  hello.CellW = Font.CellW;
  hello.CellH = Font.CellH;
  hello.LastLines = static_cast<bool>(Options.LastLines);
  // A view-only page is never offered the image list, since it may not choose an image.
  if (!Options.ImagesDir.empty() && !viewOnly) hello.Images = ListImages(Options.ImagesDir);
  std::vector<std::string> out{HelloMessage(hello)};
  // The lines that scrolled off the screen, for the page to show at once.
  if (Sess) {
    video::Scrollback scrolled;
    Sess->TakeScrollback(scrolled);
    if (scrolled.Count() > 0) {
      std::vector<std::string> lines;
      lines.reserve(static_cast<size_t>(scrolled.Count()));
      // Each scrolled-off line is rendered kCols cells wide; no scrollback message is sent when
      // there are none.
      for (int i = 0; i < scrolled.Count(); ++i) lines.push_back(CellsText(scrolled.Line(i), kCols));
      out.push_back(ScrollbackMessage(lines));
    }
  }
  return out;
}

void Console::Opened(const std::shared_ptr<Page>& page) {
  // PageCount mirrors Pages.size() for ScreenPublished, which runs on the session's thread and
  // must not read the list.
  Pages.push_back(page);
  ++PageCount;
  // Refreshes Latest so the new page's first Next sends the current screen.
  TakeLatest();
  StartTicking();
}

void Console::Closed(const std::shared_ptr<Page>& page) {
  Pages.remove(page);
  --PageCount;
  // A page closed with a key held never sends its release: Shift, Ctrl
  // and Alt are let go as when the screen loses the focus.
  if (!page->ViewOnly && Sess) Sess->Keys().FocusLost();
}

std::optional<std::chrono::steady_clock::time_point> Console::Next(Page& page, std::vector<std::string>& out) {
  // A page that has had no screen yet gets a full one at once (no previous cells); otherwise a
  // changed screen or cursor is sent as a difference from what this page was sent.
  if (!page.HasScreen || page.Sent != Latest || page.SentX != Snap.CurX || page.SentY != Snap.CurY) {
    // A change goes out at once when the page's last update is old
    // enough, else when it is: what is latest by then.
    const auto due = page.SentAt + kScreenEvery;
    // Example: sent at 0 ms, a change seen at 20 ms gives due = 50 ms; the writer holds until then
    // and sends what is latest at that time. Returning here also postpones the state message until
    // then.
    if (page.HasScreen && std::chrono::steady_clock::now() < due) return due;
    page.SentAt = std::chrono::steady_clock::now();
    std::string screen = ScreenMessage(page.HasScreen ? &page.Sent : nullptr, Latest, Snap.CurX, Snap.CurY,
                                       page.SentX != Snap.CurX || page.SentY != Snap.CurY);
    page.Sent = Latest;
    page.SentX = Snap.CurX;
    page.SentY = Snap.CurY;
    page.HasScreen = true;
    // An empty message from ScreenMessage is not sent, but the page's record is still updated.
    if (!screen.empty()) out.push_back(std::move(screen));
  }
  // The state is compared as the whole message string, so any field that changes resends all of
  // it.
  if (page.SentState != LatestState) {
    page.SentState = LatestState;
    out.push_back(page.SentState);
  }
  return std::nullopt;
}

void Console::Handle(Page& page, std::string_view text) {
  DecodedMessage d = DecodePageMessage(text);
  // A message that does not decode closes the page; a view-only page is closed for any message,
  // even a valid one.
  if (!d.Message) return Refuse(page, websocket::close_code::bad_payload, d.Error);
  if (page.ViewOnly) return Refuse(page, websocket::close_code::policy_error, "view only");
  // After Detach, messages are read but ignored.
  if (!Sess) return;
  session::Session& sess = *Sess;
  keyboard::Keyboard& kbd = sess.Keys();
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, KeyMessage>) {
          if (!sess.Connected()) return;
          if (sess.Mode() == session::ConsoleMode::Terminal) {
            // The OS console: what the key types, as an xterm sends it.
            if (!m.Down) return;
            const TerminalPress p = TerminalPressForKey(m.Key, m.Shift, m.Alt, m.Ctrl);
            if (p.Key) sess.SendTerminalKey(*p.Key, p.Mods);
            else if (p.Char != 0) sess.SendTerminalChar(p.Char, p.Mods);
            return;
          }
          auto key = KeyForCode(m.Code);
          if (!key) return;  // a key the board has no code for
          if (m.Down) {
            // A keypad key acts as a navigation key while NumLock is off, e.g. keypad 8 then moves
            // up rather than typing a digit.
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
          sess.SetScreenRefreshRequest(m.On);
        } else if constexpr (std::is_same_v<M, PasteMessage>) {
          if (!sess.Connected()) return Note("Not connected: nothing pasted");
          if (sess.Mode() == session::ConsoleMode::Terminal) {
            // In terminal mode the text goes to the session as bytes, with no key pacing;
            // otherwise the PasteTyper types it key by key from the tick, which is started here.
            sess.PasteTerminal(m.Text);
            return Note("Pasted " + std::to_string(m.Text.size()) + " bytes");
          }
          const size_t skipped = Paste.Start(m.Text);
          std::string said = "Pasting " + std::to_string(Paste.Total()) + " keys";
          if (skipped) said += ", " + std::to_string(skipped) + " characters skipped (no key types them)";
          Note(said);
          StartTicking();
        } else if constexpr (std::is_same_v<M, FloppyMessage>) {
          // The directory is listed again for each request and the name must equal one listed
          // entry; with no images directory every request is refused and the page closed.
          const std::vector<std::string> names =
              Options.ImagesDir.empty() ? std::vector<std::string>{} : ListImages(Options.ImagesDir);
          if (std::find(names.begin(), names.end(), m.Image) == names.end())
            return Refuse(page, websocket::close_code::policy_error, "no such image");
          if (!sess.Connected()) return Note("Not connected: the image is served from the next connect");
          // Joined only from a name just found in the listing.
          sess.ChangeImage((std::filesystem::path(Options.ImagesDir) / m.Image).string());
        } else if constexpr (std::is_same_v<M, ServeMessage>) {
          if (!sess.Connected()) return Note("Not connected: the floppy goes on and off while connected");
          sess.ServeFloppy(m.On);
        }
      },
      *d.Message);
}

bool ConsoleFile(Console& console, std::string_view file, std::string_view query,
                 http::response<http::string_body>& res) {
  // The raw coverage masks, 256 glyphs of CellW x CellH bytes, whose size the constructor has
  // checked.
  if (file == "font") {
    res.set(http::field::content_type, "application/octet-stream");
    res.body().assign(console.Font.Masks.begin(), console.Font.Masks.end());
    return true;
  }
  if (file == "lastlines") {
    // The board's log, newest last: for the page's "Last lines".
    if (!console.Options.LastLines) return false;
    // n defaults to 100; one to four digits are clamped to 1..1000, so n=0 gives 1 and n=5000
    // gives 1000, while "12345" or "abc" keeps the default.
    size_t count = 100;
    const std::string_view n = Param(query, "n", '&');
    if (!n.empty() && n.size() <= 4 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      count = std::clamp<size_t>(std::stoul(std::string(n)), 1, 1000);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    for (const std::string& line : console.Options.LastLines(count)) res.body() += line + "\n";
    return true;
  }
  // The empty file name is the page itself at "/"; lab.html and lab.js are not served from a
  // console's root.
  const Asset* asset = FindAsset(file.empty() ? "/" : "/" + std::string(file));
  if (!asset || file == "lab.html" || file == "lab.js") return false;
  res.set(http::field::content_type, asset->Type);
  res.body().assign(asset->Data, asset->Size);
  return true;
}

WebConsole::Impl::Impl(session::Session& s, WebOptions o, FontGlyphs f) : Server(std::move(o), std::move(f)) {
  // LastLines is left empty, so this console's hello says there are none and lastlines answers not
  // found.
  ConsoleOptions co;
  co.ImagesDir = Options.ImagesDir;
  co.Floppy = Options.Floppy;
  // The Console keeps references to this Server's io_context and font, both members that live as
  // long as Impl.
  Con = std::make_shared<Console>(Io, s, std::move(co), Font);
}

std::shared_ptr<Feed> WebConsole::Impl::SocketAt(std::string_view path) {
  return path == "/ws" ? Con : nullptr;
}

// Only a single segment under the root is served ("/", "/console.js"); "/a/b" is not found. Both
// rights get the same files.
bool WebConsole::Impl::Respond(std::string_view path, std::string_view query, Right,
                               http::response<http::string_body>& res) {
  if (path.empty() || path.front() != '/' || path.find('/', 1) != std::string_view::npos) return false;
  return ConsoleFile(*Con, path.substr(1), query, res);
}

awaitable<void> Server::ServePage(beast::tcp_stream stream, http::request<http::string_body> req, bool viewOnly,
                                  std::shared_ptr<Feed> feed) {
  // The plain-stream instantiation of ServeSocket.
  co_await ServeSocket(std::move(stream), std::move(req), viewOnly, std::move(feed));
}

awaitable<void> Server::Accept() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await Acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    // The acceptor closed by Stop ends the loop; any other accept error is skipped so one failed
    // connection does not stop serving.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    beast::tcp_stream stream(std::move(socket));
    // Each connection runs as its own detached coroutine, over TLS when a certificate was loaded
    // at Listen.
    if (Tls)
      asio::co_spawn(Io, ServeTls(std::move(stream)), asio::detached);
    else
      asio::co_spawn(Io, ServeHttp(std::move(stream)), asio::detached);
  }
}

std::string Server::Listen() {
  try {
    if (!Options.TlsCert.empty()) {
      // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused. Loading errors throw and are caught below
      // as the reason.
      Ssl.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      Ssl.use_certificate_chain_file(Options.TlsCert);
      Ssl.use_private_key_file(Options.TlsKey, ssl::context::pem);
      Tls = true;
    }
  } catch (const std::exception& e) {
    return "--web-tls: cannot load the certificate or key: " + std::string(e.what());
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(Options.Address, ec);
  if (ec) return "--web " + Options.Address + ": not an IP address";
  const tcp::endpoint endpoint(address, Options.Port);
  const std::string where = Options.Address + ":" + std::to_string(Options.Port);
  Acceptor.open(endpoint.protocol(), ec);
  if (!ec) Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) Acceptor.bind(endpoint, ec);
  if (!ec) Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + where + ": " + ec.message();
  // Read back from the socket, so port 0 yields the port actually chosen, which BaseUrl puts in
  // the printed address.
  BoundPort = Acceptor.local_endpoint().port();
  if (address.is_unspecified()) {
    // No browser opens 0.0.0.0 from elsewhere: the page is given by the
    // host's name (its addresses are listed beside it).
    UrlHost = HostName();
    if (UrlHost.empty()) {
      const std::vector<std::string> all = InterfaceAddresses(address.is_v6());
      // Without a host name, the first interface address is used, bracketed when it is IPv6; with
      // none, 127.0.0.1.
      UrlHost = all.empty() ? "127.0.0.1" : all.front().find(':') != std::string::npos ? "[" + all.front() + "]" : all.front();
    }
  }
  // The accept loop is only queued here; it starts once Run runs the io_context.
  asio::co_spawn(Io, Accept(), asio::detached);
  return {};
}

void Server::Run() {
  // All of the server's coroutines, timers and Console callbacks run on this one thread.
  Thread = std::thread([this] { Io.run(); });
}

void Server::Stop(std::function<void()> stop) {
  if (!Thread.joinable()) return;
  // Posted so the acceptor is closed and stop() runs on the server's thread, where the Console may
  // be touched; Io.stop then lets run() return and the join finish. Without a running thread
  // nothing is done.
  asio::post(Io, [this, stop = std::move(stop)] {
    boost::system::error_code ec;
    Acceptor.close(ec);
    if (stop) stop();
    Io.stop();
  });
  Thread.join();
}

WebConsole::WebConsole(session::Session& session, WebOptions options, FontGlyphs font)
    : impl_(std::make_unique<Impl>(session, std::move(options), std::move(font))) {}

WebConsole::~WebConsole() {
  // Not told any more from here on; a wake-up already posted dies with the
  // server's thread.
  Impl& d = *impl_;
  // Detach must run on the server's thread while it runs; without a thread it is called directly.
  if (d.Thread.joinable())
    d.Stop([&d] { d.Con->Detach(); });
  else
    d.Con->Detach();
}

std::string WebConsole::Start() {
  Impl& d = *impl_;
  // The console becomes a front end only after listening succeeds, and before the thread starts;
  // wake-ups posted meanwhile wait in the io_context.
  if (std::string error = d.Listen(); !error.empty()) return error;
  d.Con->Sess->AddFrontEnd(d.Con.get());
  d.Run();
  return {};
}

// The token goes in the query; the page's first load trades it for a cookie.
std::string WebConsole::Url() const { return impl_->BaseUrl() + "?token=" + impl_->FullToken; }
std::string WebConsole::ViewUrl() const { return impl_->BaseUrl() + "?token=" + impl_->ViewToken; }

void WebConsole::Status(const std::string& text) { impl_->Con->Status(text); }
void WebConsole::Message(const std::string& text) { impl_->Con->Message(text); }
void WebConsole::ScreenPublished() { impl_->Con->ScreenPublished(); }

std::unique_ptr<WebConsole> StartWebConsole(session::Session& session, const WebOptions& options, FontGlyphs font,
                                            std::string& error) {
  auto web = std::make_unique<WebConsole>(session, options, std::move(font));
  error = web->Start();
  // On failure the console is destroyed and error holds the reason.
  if (!error.empty()) return nullptr;
  std::fprintf(stderr, "remotevarlo: web console at %s, view only at %s\n", web->Url().c_str(),
               web->ViewUrl().c_str());
  SayAddresses(options);
  return web;
}

void SayAddresses(const WebOptions& options) {
  boost::system::error_code ec;
  // The list is printed only for an unspecified listen address.
  if (const auto any = asio::ip::make_address(options.Address, ec); !ec && any.is_unspecified()) {
    std::string list;
    for (const std::string& a : InterfaceAddresses(any.is_v6())) list += (list.empty() ? "" : ", ") + a;
    std::fprintf(stderr, "remotevarlo: the web console answers on every address of this host: %s\n",
                 list.empty() ? "none found" : list.c_str());
  }
  // TLS is missing and the address is not loopback, including one that does not parse.
  if (options.TlsCert.empty() && !IsLoopback(options.Address))
    std::fprintf(stderr,
                 "remotevarlo: warning: the web console on %s is not encrypted: anyone on the network can read its "
                 "token and the screen (use --web-tls CERT KEY, or an SSH tunnel)\n",
                 options.Address.c_str());
  std::fflush(stderr);
}

}  // namespace varlo::web
