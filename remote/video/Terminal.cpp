#include "remote/video/Terminal.h"

#include <vterm.h>

#include <algorithm>

#include "common/Cp437.h"

namespace varlo::video {

namespace {

// The console's 16 colours (red, green, blue), in the PC's attribute order.
constexpr std::uint8_t kPalette[16][3] = {
    {0, 0, 0},       {0, 0, 127},     {0, 127, 0},     {0, 127, 127},
    {127, 0, 0},     {127, 0, 127},   {127, 127, 0},   {191, 191, 191},
    {127, 127, 127}, {0, 0, 255},     {0, 255, 0},     {0, 255, 255},
    {255, 0, 0},     {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
};

// ANSI colour numbers go black, red, green, yellow, blue, magenta, cyan,
// white; the PC's attribute bits are blue 1, green 2, red 4.
constexpr std::uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint8_t kDefaultFg = 7;  // light grey
constexpr std::uint8_t kDefaultBg = 0;  // black
constexpr std::uint8_t kBlankAttr = (kDefaultBg << 4) | kDefaultFg;

std::uint8_t NearestPc(int r, int g, int b) {
  int best = 0;
  long bestDistance = -1;
  for (int i = 0; i < 16; ++i) {
    const long dr = r - kPalette[i][0], dg = g - kPalette[i][1], db = b - kPalette[i][2];
    const long d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return static_cast<std::uint8_t>(best);
}

std::uint8_t PcColour(const VTermScreen* screen, VTermColor colour, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&colour)) return kDefaultFg;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&colour)) return kDefaultBg;
  if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
    const std::uint8_t idx = colour.indexed.idx;
    return static_cast<std::uint8_t>(kAnsiToPc[idx & 7] | (idx & 8));
  }
  vterm_screen_convert_color_to_rgb(screen, &colour);
  return NearestPc(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

// The PC attribute byte for a cell: indexed colours in the PC's order, bold
// as the bright foreground, reverse as swapped colours, other colours as the
// nearest of the 16.
std::uint8_t PcAttribute(const VTermScreen* screen, const VTermScreenCell& cell) {
  std::uint8_t fg = PcColour(screen, cell.fg, true);
  std::uint8_t bg = PcColour(screen, cell.bg, false);
  if (cell.attrs.bold) fg |= 8;
  if (cell.attrs.reverse) std::swap(fg, bg);
  return static_cast<std::uint8_t>((bg << 4) | fg);
}

std::uint8_t CellChar(const VTermScreenCell& cell) {
  const std::uint32_t c = cell.chars[0];
  // 0: never written; all ones: the right half of a double-width character.
  if (c == 0 || c == 0xFFFFFFFFu) return ' ';
  return UnicodeToCp437(c);
}

void CellsToLine(const VTermScreen* screen, int cols, const VTermScreenCell* cells, std::uint8_t* line) {
  for (int col = 0; col < ScreenCols; ++col) {
    if (col < cols) {
      line[col * 2] = CellChar(cells[col]);
      line[col * 2 + 1] = PcAttribute(screen, cells[col]);
    } else {
      line[col * 2] = ' ';
      line[col * 2 + 1] = kBlankAttr;
    }
  }
}

VTermKey ToVTermKey(TermKey key) {
  switch (key) {
    case TermKey::Enter: return VTERM_KEY_ENTER;
    case TermKey::Tab: return VTERM_KEY_TAB;
    case TermKey::Backspace: return VTERM_KEY_BACKSPACE;
    case TermKey::Escape: return VTERM_KEY_ESCAPE;
    case TermKey::Up: return VTERM_KEY_UP;
    case TermKey::Down: return VTERM_KEY_DOWN;
    case TermKey::Left: return VTERM_KEY_LEFT;
    case TermKey::Right: return VTERM_KEY_RIGHT;
    case TermKey::Insert: return VTERM_KEY_INS;
    case TermKey::Delete: return VTERM_KEY_DEL;
    case TermKey::Home: return VTERM_KEY_HOME;
    case TermKey::End: return VTERM_KEY_END;
    case TermKey::PageUp: return VTERM_KEY_PAGEUP;
    case TermKey::PageDown: return VTERM_KEY_PAGEDOWN;
    default: break;
  }
  const int n = static_cast<int>(key) - static_cast<int>(TermKey::F1) + 1;
  return static_cast<VTermKey>(VTERM_KEY_FUNCTION(n));
}

VTermModifier ToVTermMod(unsigned mods) {
  unsigned m = VTERM_MOD_NONE;
  if (mods & ModShift) m |= VTERM_MOD_SHIFT;
  if (mods & ModAlt) m |= VTERM_MOD_ALT;
  if (mods & ModCtrl) m |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(m);
}

// Parameter separators of one control sequence that libvterm takes safely.
constexpr int kMaxSeparators = 15;

// A line of the log that never ends is cut into lines of this many bytes.
constexpr std::size_t kMaxLogLine = 4096;

}  // namespace

std::uint8_t UnicodeToCp437(char32_t c) {
  const int code = common::Cp437OfUnicode(c);
  if (code >= 0) return static_cast<std::uint8_t>(code);
  // The DEC line-drawing set's diamond, which the code page has in a
  // slightly different shape.
  return c == U'\u25C6' ? 0x04 : static_cast<std::uint8_t>('?');
}

struct TerminalCallbacks {
  static int Damage(VTermRect, void* user) {
    ++static_cast<Terminal*>(user)->generation_;
    return 1;
  }
  static int MoveRect(VTermRect, VTermRect, void* user) {
    ++static_cast<Terminal*>(user)->generation_;
    return 0;  // let the screen redraw the cells itself
  }
  static int MoveCursor(VTermPos, VTermPos, int, void* user) {
    ++static_cast<Terminal*>(user)->generation_;
    return 1;
  }
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* t = static_cast<Terminal*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) t->cursorVisible_ = val->boolean != 0;
    ++t->generation_;
    return 1;
  }
  static int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* t = static_cast<Terminal*>(user);
    std::uint8_t line[Scrollback::kLineBytes];
    CellsToLine(t->screen_, cols, cells, line);
    t->scrolled_.Push(line);
    return 1;
  }
  static void Output(const char* s, std::size_t len, void* user) {
    static_cast<Terminal*>(user)->output_.append(s, len);
  }

  // The parser offers all the bytes left; the text runs up to the next
  // control character, and the count taken is returned.
  static int LogText(const char* bytes, std::size_t len, void* user) {
    std::size_t n = 0;
    while (n < len && static_cast<unsigned char>(bytes[n]) >= 0x20 && bytes[n] != 0x7F) ++n;
    static_cast<Terminal*>(user)->LogText(bytes, n);
    return static_cast<int>(n);
  }
  static int LogControl(unsigned char control, void* user) {
    static_cast<Terminal*>(user)->LogControl(control);
    return 1;
  }
  static int Ignore(const char*, std::size_t, void*) { return 1; }
  static int IgnoreCsi(const char*, const long[], int, const char*, char, void*) { return 1; }

  static constexpr VTermScreenCallbacks kScreen = {
      .damage = Damage,
      .moverect = MoveRect,
      .movecursor = MoveCursor,
      .settermprop = SetTermProp,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = PushLine,
      .sb_popline = nullptr,
  };
  static constexpr VTermParserCallbacks kLog = {
      .text = LogText,
      .control = LogControl,
      .escape = Ignore,
      .csi = IgnoreCsi,
      .osc = Ignore,
      .dcs = Ignore,
      .resize = nullptr,
  };
};

Terminal::Terminal(Scrollback& scrolled) : scrolled_(scrolled) {
  vt_ = vterm_new(ScreenRows, ScreenCols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, TerminalCallbacks::Output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &TerminalCallbacks::kScreen, this);
  // Full-screen programs draw on the alternate screen, and their redraws do
  // not end up in the scrollback.
  vterm_screen_enable_altscreen(screen_, 1);
  // libvterm's REP (CSI b) repeats the last character printed and never ends
  // when none was printed yet; a space printed before the reset gives it one
  // that does no harm. The reset keeps it.
  vterm_screen_reset(screen_, 1);
  vterm_input_write(vt_, " ", 1);
  vterm_screen_reset(screen_, 1);

  logParser_ = vterm_new(ScreenRows, ScreenCols);
  vterm_set_utf8(logParser_, 1);
  vterm_parser_set_callbacks(logParser_, &TerminalCallbacks::kLog, this);
}

Terminal::~Terminal() {
  vterm_free(logParser_);
  vterm_free(vt_);
}

void Terminal::Feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // libvterm 0.1.4 keeps 16 parameters of a control sequence (CSI) and writes
  // past their array at the 17th: parameter separators beyond the 15th are
  // left out here. Nothing else is changed, and a sequence ends only where
  // libvterm ends it too (its final byte, or an ESC that starts another).
  fed_.clear();
  for (const std::uint8_t b : bytes) {
    switch (seq_) {
      case Seq::Text:
        if (b == 0x1B) seq_ = Seq::Escape;
        break;
      case Seq::Escape:
      case Seq::EscapeIntermediate:
        if (b == '[') {  // libvterm starts a CSI here even after intermediates
          seq_ = Seq::Csi;
          separators_ = 0;
        } else if (b == 0x1B) {
          seq_ = Seq::Escape;
        } else if (b >= 0x20 && b <= 0x2F) {
          seq_ = Seq::EscapeIntermediate;
        } else if (b >= 0x30 && b <= 0x7E) {
          seq_ = Seq::Text;  // the final byte; libvterm passes over anything else here
        }
        break;
      case Seq::Csi:
        if (b == ';' || b == ':') {
          if (++separators_ > kMaxSeparators) continue;
        } else if (b == 0x1B) {
          seq_ = Seq::Escape;
        } else if (b >= 0x40 && b <= 0x7E) {
          seq_ = Seq::Text;
        }
        break;
    }
    fed_.push_back(static_cast<char>(b));
  }
  vterm_input_write(vt_, fed_.data(), fed_.size());
  vterm_input_write(logParser_, fed_.data(), fed_.size());
}

void Terminal::Feed(std::string_view bytes) {
  Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Terminal::CopyScreen(std::array<std::uint8_t, VisibleCells * 2>& cells) const {
  VTermScreenCell row[ScreenCols];
  for (int r = 0; r < ScreenRows; ++r) {
    for (int c = 0; c < ScreenCols; ++c) vterm_screen_get_cell(screen_, VTermPos{r, c}, &row[c]);
    CellsToLine(screen_, ScreenCols, row, &cells[static_cast<std::size_t>(r) * Scrollback::kLineBytes]);
  }
}

// libvterm can leave its cursor a column short of the left edge (a stray
// UTF-8 lead byte followed by carriage returns); the screen's cursor stays
// on the screen.
std::int32_t Terminal::CurX() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return std::clamp(pos.col, 0, ScreenCols - 1);
}

std::int32_t Terminal::CurY() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return std::clamp(pos.row, 0, ScreenRows - 1);
}

std::string Terminal::TakeOutput() {
  std::string out;
  out.swap(output_);
  return out;
}

std::string Terminal::Emitted(std::size_t from) {
  std::string bytes = output_.substr(from);
  output_.resize(from);
  return bytes;
}

std::string Terminal::Key(TermKey key, unsigned mods) {
  const std::size_t from = output_.size();
  vterm_keyboard_key(vt_, ToVTermKey(key), ToVTermMod(mods));
  return Emitted(from);
}

std::string Terminal::Char(char32_t c, unsigned mods) {
  // Ctrl with a capital letter is the same control code as with the small one.
  if ((mods & ModCtrl) && c >= U'A' && c <= U'Z') c += U'a' - U'A';
  // Ctrl+I, J, M and [ are Tab, line feed, CR and ESC on a serial line, as
  // xterm sends them; libvterm gives them CSI u, which a shell does not read.
  if ((mods & ModCtrl) && (c == U'i' || c == U'j' || c == U'm' || c == U'[')) {
    std::string bytes = (mods & ModAlt) ? "\x1b" : "";
    bytes += static_cast<char>(c & 0x1F);
    return bytes;
  }
  const std::size_t from = output_.size();
  vterm_keyboard_unichar(vt_, c, ToVTermMod(mods));
  return Emitted(from);
}

std::string Terminal::Paste(std::string_view utf8) {
  const std::size_t from = output_.size();
  vterm_keyboard_start_paste(vt_);
  const bool bracketed = output_.size() > from;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char ch = utf8[i];
    if (ch == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;  // CR LF: one line end
    if (ch == '\n') {
      output_.push_back('\r');
    } else if (ch == '\x1b' && bracketed) {
      continue;
    } else {
      output_.push_back(ch);
    }
  }
  vterm_keyboard_end_paste(vt_);
  return Emitted(from);
}

void Terminal::LogText(const char* bytes, std::size_t len) {
  if (logCarriage_) {
    logLine_.clear();
    logCarriage_ = false;
  }
  logLine_.append(bytes, len);
  while (logLine_.size() >= kMaxLogLine) {
    logLines_.push_back(logLine_.substr(0, kMaxLogLine));
    logLine_.erase(0, kMaxLogLine);
  }
}

void Terminal::LogControl(unsigned char control) {
  switch (control) {
    case '\n':
    case '\v':
    case '\f':
      logLines_.push_back(std::move(logLine_));
      logLine_.clear();
      logCarriage_ = false;
      break;
    case '\r':
      logCarriage_ = true;
      break;
    case '\b':
      // One character back: drop the last one, UTF-8 continuation bytes and all.
      while (!logLine_.empty() && (static_cast<unsigned char>(logLine_.back()) & 0xC0) == 0x80) logLine_.pop_back();
      if (!logLine_.empty()) logLine_.pop_back();
      break;
    case '\t':
      logLine_.push_back('\t');
      break;
    default:
      break;
  }
}

std::vector<std::string> Terminal::TakeLogLines() {
  std::vector<std::string> lines;
  lines.swap(logLines_);
  return lines;
}

void Terminal::Reset() {
  vterm_screen_reset(screen_, 1);
  cursorVisible_ = true;
  ++generation_;
}

}  // namespace varlo::video
