/*
 * Serves every board of a lab from one Server: the lab page with its WebSocket feed of board rows,
 * plus each board's console page and socket under /board/NAME. The lab thread calls AddBoard,
 * RemoveBoard and PagesWatching. AddBoard and RemoveBoard hand their changes to the server thread
 * through OnServerThread, so Boards, Serial and the feed's pages are touched there alone. Counted,
 * under CountMutex, answers page counts from any thread. Look rebuilds each row from its Console
 * and takes a new version on change, Tick repeats Look while a lab page is open, and LabFeed::Next
 * sends each page the rows it has not yet got.
 */
#include "remote/web/LabWeb.h"

#include <cstdio>
#include <future>

#include "remote/web/WebServer.h"

namespace varlo::web {

namespace {

constexpr auto kLabEvery = 250ms;  // the lab page's rows are looked at (and sent) at most this often

// The screen's last line with text on it.
std::string LastLineOf(const ScreenCells& cells) {
  // Scans from the bottom row up; row r starts at byte r * 160, since each cell is two bytes. A
  // screen holding only blanks or zeros gives the empty string.
  for (int row = kRows - 1; row >= 0; --row) {
    std::string text = CellsText(cells.data() + row * kCols * 2, kCols);
    if (text.find_first_not_of(' ') != std::string::npos) return text;
  }
  return {};
}

// "/board/NAME" and the rest after it ("" for "/board/NAME", "/" for the
// page, "/ws", ...); false for any other path.
bool SplitBoardPath(std::string_view path, std::string_view& name, std::string_view& rest) {
  // Examples: "/board/b1/ws" gives name "b1" and rest "/ws"; "/board/b1" gives rest "";
  // "/board//ws" has an empty name and returns false.
  constexpr std::string_view kPrefix = "/board/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  name = path.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  return !name.empty();
}

}  // namespace

// Adds the lab's routes to the shared web Server; Io, Thread, Font and the tokens are the
// Server's.
struct LabWeb::Impl : Server {
  struct Board {
    LabBoardPage Info;
    std::shared_ptr<Console> Con;
    BoardLine Line;
    uint64_t Version = 0;  // of Line, from Serial; 0: not looked at yet
  };

  // The lab page's WebSocket: a "board" message for each row that changed
  // since the page's last, a "gone" for each row that went.
  struct LabFeed : Feed {
    explicit LabFeed(Impl& lab) : Lab(lab) {}
    Impl& Lab;
    // The open lab pages, reached by Wake and Tick; Closed removes a page by its pointer.
    std::list<std::shared_ptr<Page>> Pages;

    std::vector<std::string> Opening(bool viewOnly) override { return {LabHelloMessage(viewOnly)}; }
    // A new page gets a fresh Look, so its first Next has current rows, and the ticker starts if
    // it was idle.
    void Opened(const std::shared_ptr<Page>& page) override {
      Pages.push_back(page);
      Lab.Look();
      Lab.StartTicking();
    }
    void Closed(const std::shared_ptr<Page>& page) override { Pages.remove(page); }
    // Two passes. The first sends "gone" for every name the page was sent that Boards no longer
    // holds. The second sends "board" for every row whose Version differs from the page's last. A
    // board removed and added again gets a fresh Version from Serial, so the page receives it anew
    // even if the row is equal. Returns no time of its own.
    std::optional<std::chrono::steady_clock::time_point> Next(Page& page, std::vector<std::string>& out) override {
      for (auto it = page.SentBoards.begin(); it != page.SentBoards.end();) {
        if (Lab.Boards.count(it->first)) {
          ++it;
          continue;
        }
        out.push_back(BoardGoneMessage(it->first));
        it = page.SentBoards.erase(it);
      }
      for (const auto& [name, board] : Lab.Boards) {
        // Version 0 means Look has not built a row for this board yet, so nothing is sent for it.
        if (board.Version == 0) continue;
        uint64_t& sent = page.SentBoards[name];
        if (sent == board.Version) continue;
        sent = board.Version;
        out.push_back(BoardMessage(board.Line));
      }
      return std::nullopt;
    }
    // The lab page only listens.
    void Handle(Page& page, std::string_view) override {
      Refuse(page, websocket::close_code::policy_error, "the lab page takes no messages");
    }
    // Cancels the Wake timer of every open page; Look and RemoveBoard call this after rows change.
    void Wake() {
      for (auto& page : Pages) page->Wake.cancel();
    }
  };

  // Metrics and MetricsToken belong to Server, so they are assigned in the body, after its
  // construction.
  Impl(LabWebOptions o, FontGlyphs f)
      : Server(std::move(o.Web), std::move(f)), LastLines(std::move(o.LastLines)),
        List(std::make_shared<LabFeed>(*this)) {
    Metrics = std::move(o.Metrics);
    MetricsToken = std::move(o.MetricsToken);
  }

  std::function<std::vector<std::string>(const std::string&, size_t)> LastLines;
  std::shared_ptr<LabFeed> List;
  asio::steady_timer Ticker{Io};
  bool Ticking = false;

  // Server thread only.
  std::map<std::string, Board, std::less<>> Boards;
  // The rows' versions: never one twice, so that a board stopped and
  // started again under its name is sent again.
  uint64_t Serial = 0;

  // The lab's thread: the consoles, for the count of their pages.
  mutable std::mutex CountMutex;
  // A shared owner of each Console by board name, kept apart from Boards so that PagesWatching can
  // read PageCount without the server thread.
  std::map<std::string, std::shared_ptr<Console>> Counted;

  // Renews every board's row; the pages are woken for those that changed.
  void Look() {
    // ScreenNew is cleared by exchange, so an update arriving while a row is built sets it again
    // and is picked up on the next look. A row equal to the last keeps its Version and is not
    // resent, but a board's first look (Version 0) always takes one.
    bool changed = false;
    for (auto& [name, board] : Boards) {
      Console& con = *board.Con;
      if (con.ScreenNew.exchange(false)) con.TakeLatest();
      BoardLine line;
      line.Name = name;
      line.State = con.Sess ? session::StateText(con.Sess->State()) : "";
      line.Port = board.Info.Port;
      line.Floppy = con.FloppyShown();
      line.Cells = con.Latest;
      line.LastLine = LastLineOf(con.Latest);
      if (board.Version != 0 && line == board.Line) continue;
      board.Line = std::move(line);
      board.Version = ++Serial;
      changed = true;
    }
    if (changed) List->Wake();
  }

  // Ticking keeps a second timer chain from starting when several pages open.
  void StartTicking() {
    if (Ticking) return;
    Ticking = true;
    Tick();
  }
  // The chain ends once no lab page is open, and clearing Ticking lets the next Opened restart it.
  // A cancelled wait, as in the destructor, arrives with an error code and ends the chain without
  // a Tick.
  void Tick() {
    if (List->Pages.empty()) {
      Ticking = false;
      return;
    }
    Look();
    Ticker.expires_after(kLabEvery);
    Ticker.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  // Runs f on the server's thread and waits for it (at once when the
  // thread is not running).
  void OnServerThread(const std::function<void()>& f) {
    // Without a running thread, f runs here. Otherwise f is posted to Io and this thread blocks on
    // the promise, which keeps the captured references alive until f has run.
    if (!Thread.joinable()) return f();
    std::promise<void> done;
    asio::post(Io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  Board* BoardAt(std::string_view name) {
    auto it = Boards.find(name);
    return it == Boards.end() ? nullptr : &it->second;
  }

  // "/ws" is the lab feed and "/board/NAME/ws" is that board's Console; any other path or an
  // unknown name has no socket.
  std::shared_ptr<Feed> SocketAt(std::string_view path) override {
    if (path == "/ws") return List;
    std::string_view name, rest;
    if (!SplitBoardPath(path, name, rest) || rest != "/ws") return nullptr;
    Board* board = BoardAt(name);
    return board ? board->Con : nullptr;
  }

  // Only "/" and "/board/NAME/" of a served name are pages; "/board/NAME" without the slash is
  // redirected by Respond.
  bool IsPage(std::string_view path) const override {
    if (path == "/") return true;
    std::string_view name, rest;
    return SplitBoardPath(path, name, rest) && rest == "/" && Boards.find(name) != Boards.end();
  }

  bool Respond(std::string_view path, std::string_view query, Right,
               http::response<http::string_body>& res) override {
    // The lab page and its two files come from the built-in assets, with "/" served as lab.html.
    if (path == "/" || path == "/lab.js" || path == "/console.css") {
      const Asset* asset = FindAsset(path == "/" ? "/lab.html" : path);
      res.set(http::field::content_type, asset->Type);
      res.body().assign(asset->Data, asset->Size);
      return true;
    }
    std::string_view name, rest;
    if (!SplitBoardPath(path, name, rest)) return false;
    Board* board = BoardAt(name);
    if (!board) return false;
    if (rest.empty()) {  // the page's own files are beside it: /board/NAME/
      res.result(http::status::moved_permanently);
      res.set(http::field::location, std::string(path) + "/");
      return true;
    }
    // Drops the leading slash, so "/board/b1/x.css" asks ConsoleFile for "x.css" and "/board/b1/"
    // for "". A deeper path is refused.
    rest.remove_prefix(1);
    if (rest.find('/') != std::string_view::npos) return false;
    return ConsoleFile(*board->Con, rest, query, res);
  }
};

LabWeb::LabWeb(LabWebOptions options, FontGlyphs font)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(font))) {}

// letGo detaches every console, closes each lab page with going_away and cancels the ticker. With
// the thread running it is handed to Stop; otherwise it runs here.
LabWeb::~LabWeb() {
  Impl& d = *impl_;
  auto letGo = [&d] {
    for (auto& [name, board] : d.Boards) board.Con->Detach();
    for (auto& page : d.List->Pages) Feed::Refuse(*page, websocket::close_code::going_away, "remotevarlo ends");
    d.Ticker.cancel();
  };
  if (d.Thread.joinable())
    d.Stop(letGo);
  else
    letGo();
}

std::string LabWeb::Start() {
  if (std::string error = impl_->Listen(); !error.empty()) return error;
  impl_->Run();
  return {};
}

std::string LabWeb::Url() const { return impl_->BaseUrl() + "?token=" + impl_->FullToken; }
std::string LabWeb::ViewUrl() const { return impl_->BaseUrl() + "?token=" + impl_->ViewToken; }

// The Console is built on the lab thread and entered in Counted first, so PagesWatching sees it at
// once. The server thread then adds the row with Version 0 and registers the console with the
// session.
void LabWeb::AddBoard(const LabBoardPage& board, session::Session& session) {
  Impl& d = *impl_;
  ConsoleOptions co;
  co.ImagesDir = board.ImagesDir;
  co.Floppy = board.Floppy;
  // Wrapped per board, so the console asks only for a count and the lab's function also gets the
  // board's name.
  if (d.LastLines) co.LastLines = [lastLines = d.LastLines, name = board.Name](size_t n) { return lastLines(name, n); };
  auto con = std::make_shared<Console>(d.Io, session, std::move(co), d.Font);
  {
    std::lock_guard lock(d.CountMutex);
    d.Counted[board.Name] = con;
  }
  d.OnServerThread([&d, &board, con] {
    d.Boards[board.Name] = Impl::Board{board, con, {}, 0};
    con->Sess->AddFrontEnd(con.get());
    // A Look runs only when a lab page is open to receive the row; otherwise the next Opened
    // looks.
    if (!d.List->Pages.empty()) d.Look();
  });
}

// Detach runs on the server thread before the row is erased, and OnServerThread waits for both, so
// once this returns the server no longer touches the session. An unknown name changes nothing
// there. Wake lets each lab page send "gone".
void LabWeb::RemoveBoard(const std::string& name) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.CountMutex);
    d.Counted.erase(name);
  }
  d.OnServerThread([&d, &name] {
    auto it = d.Boards.find(name);
    if (it == d.Boards.end()) return;
    it->second.Con->Detach();
    d.Boards.erase(it);
    d.List->Wake();
  });
}

int LabWeb::PagesWatching(const std::string& name) const {
  std::lock_guard lock(impl_->CountMutex);
  auto it = impl_->Counted.find(name);
  return it == impl_->Counted.end() ? 0 : it->second->PageCount.load();
}

// options.Web is copied before options is moved into LabWeb, since SayAddresses needs it
// afterwards. On a failed Start the LabWeb is destroyed and error holds the reason.
std::unique_ptr<LabWeb> StartLabWeb(LabWebOptions options, FontGlyphs font, std::string& error) {
  const WebOptions where = options.Web;
  auto web = std::make_unique<LabWeb>(std::move(options), std::move(font));
  error = web->Start();
  if (!error.empty()) return nullptr;
  std::fprintf(stderr, "remotevarlo: lab at %s, view only at %s\n", web->Url().c_str(), web->ViewUrl().c_str());
  SayAddresses(where);
  return web;
}

}  // namespace varlo::web
