// The console renderer, checked by the pixels of its off-screen bitmap and of
// the window copy, under Qt's offscreen platform.
#include "remote/video/ScreenRenderer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QGuiApplication>
#include <QPainter>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace varlo::video;

// Fontconfig keeps its caches for the life of the process; the shared
// suppressions say so. Read here as well, so they hold however the test is run.
extern "C" const char* __lsan_default_options() { return "suppressions=" VARLO_SOURCE_DIR "/tests/lsan.supp"; }

namespace {

// Fonts rendered through Qt need a running application.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "video_render_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = qGuiApp != nullptr ? nullptr : new QGuiApplication(argc, argv);
  (void)app;
}

const QRgb Magenta = qRgb(255, 0, 255);

using Rgb = std::tuple<int, int, int>;

Rgb ToRgb(QRgb c) { return {qRed(c), qGreen(c), qBlue(c)}; }

std::set<Rgb> CellColours(const QImage& img, const ScreenRenderer& r, int col, int row, int scale = 1,
                          int yOffset = 0) {
  std::set<Rgb> colours;
  for (int y = 0; y < r.CellH * scale; ++y)
    for (int x = 0; x < r.CellW * scale; ++x)
      colours.insert(ToRgb(img.pixel(col * r.CellW * scale + x, yOffset + row * r.CellH * scale + y)));
  return colours;
}

void SetCell(Console& con, int col, int row, int ch, int attr) {
  con.ScreenCells[(row * 80 + col) * 2] = static_cast<std::uint8_t>(ch);
  con.ScreenCells[(row * 80 + col) * 2 + 1] = static_cast<std::uint8_t>(attr);
  con.ScreenChanged = true;
}

class Renderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApp(); }
  Console con;
  ScreenRenderer r{con, ConsoleFont::LoadDefault(), 30};
};

}  // namespace

TEST_F(Renderer, FirstPassDrawsEveryCellAndTheCopyIsOneToOne) {
  r.ScreenBitmap().fill(Magenta);
  r.ScreenRefresh();
  EXPECT_FALSE(con.ScreenChanged);
  for (int cell = 0; cell < 2000; ++cell) ASSERT_EQ(con.ShownCells[cell * 2], 0x20) << cell;
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col)
      ASSERT_EQ(CellColours(r.ScreenBitmap(), r, col, row), (std::set<Rgb>{{0, 0, 0}})) << col << "," << row;
  EXPECT_EQ(r.ScreenBitmap().width(), 80 * r.CellW);
  EXPECT_EQ(r.ScreenBitmap().height(), 25 * r.CellH);

  QImage window(r.NaturalClientWidth(), r.NaturalClientHeight(), QImage::Format_RGB32);
  window.fill(Magenta);
  SetCell(con, 0, 0, 0, 0x70);
  r.ScreenRefresh();
  {
    QPainter painter(&window);
    r.CopyToWindow(painter);
  }
  EXPECT_EQ(window.pixel(0, 29), Magenta) << "the panel is left alone";
  EXPECT_EQ(ToRgb(window.pixel(0, 30)), (Rgb{191, 191, 191}));
  EXPECT_EQ(ToRgb(window.pixel(r.CellW, 30)), (Rgb{0, 0, 0}));
  EXPECT_EQ(window.pixel(window.width() - 1, window.height() - 1), qRgb(0, 0, 0));
}

struct AttrCase {
  int ch, attr;
  std::set<Rgb> colours;  // exactly the colours the cell shows
};

class AttributeColours : public Renderer, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AttributeColours, PaintTheCellInThePalette) {
  const AttrCase& c = GetParam();
  SetCell(con, 40, 12, c.ch, c.attr);
  r.ScreenRefresh();
  EXPECT_EQ(CellColours(r.ScreenBitmap(), r, 40, 12), c.colours);
}

INSTANTIATE_TEST_SUITE_P(
    Palette, AttributeColours,
    ::testing::Values(AttrCase{0x00, 0x70, {{191, 191, 191}}},                   // character 0: background only
                      AttrCase{'A', 0x9C, {{0, 0, 255}, {255, 0, 0}}},          // bright red on bright blue
                      AttrCase{'A', 0xF0, {{255, 255, 255}, {0, 0, 0}}},        // black on white, no blink
                      AttrCase{'A', 0x6E, {{127, 127, 0}, {255, 255, 0}}},      // dark yellow, not brown
                      AttrCase{'A', 0x18, {{0, 0, 127}, {127, 127, 127}}},      // dark grey on dark blue
                      AttrCase{'A', 0x43, {{127, 0, 0}, {0, 127, 127}}},
                      AttrCase{'A', 0x25, {{0, 127, 0}, {127, 0, 127}}},
                      AttrCase{'A', 0xDA, {{255, 0, 255}, {0, 255, 0}}},
                      AttrCase{'A', 0xB7, {{0, 255, 255}, {191, 191, 191}}},
                      AttrCase{0x20, 0x1F, {{0, 0, 127}}},
                      AttrCase{0xDB, 0x0F, {{255, 255, 255}}}),  // full block fills the cell
    [](const auto& p) {
      char name[32];
      std::snprintf(name, sizeof name, "Char%02X_Attr%02X", p.param.ch, p.param.attr);
      return std::string(name);
    });

TEST_F(Renderer, OnlyChangedCellsAreRedrawn) {
  r.ScreenRefresh();
  r.ScreenBitmap().fill(Magenta);
  SetCell(con, 5, 7, 'x', 0x1E);
  con.StrOut(0x2F, 70, 20, "ok");  // the same text again below changes nothing else
  r.ScreenRefresh();
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col) {
      const bool changed = (col == 5 && row == 7) || (row == 20 && (col == 70 || col == 71));
      const auto colours = CellColours(r.ScreenBitmap(), r, col, row);
      ASSERT_EQ(colours.count(ToRgb(Magenta)) == 0, changed) << col << "," << row;
    }
  // Nothing pending: the next tick draws nothing.
  r.ScreenBitmap().fill(Magenta);
  r.ScreenRefresh();
  EXPECT_EQ(r.ScreenBitmap().pixel(5 * r.CellW, 7 * r.CellH), Magenta);
}

TEST_F(Renderer, StretchedCopyFillsTheAreaBelowThePanelAndBackToNatural) {
  SetCell(con, 0, 0, 0, 0x70);
  SetCell(con, 79, 24, 0, 0x9C);
  r.ScreenRefresh();
  const int w = 2 * r.NaturalClientWidth(), h = 2 * (r.NaturalClientHeight() - 30) + 30;
  r.FormResize(w, h);
  EXPECT_TRUE(r.Stretched);
  EXPECT_EQ(r.Marker.Width, 2 * r.CellW);
  EXPECT_EQ(r.Marker.Height, 2);
  EXPECT_TRUE(con.ScreenChanged);
  r.ScreenRefresh();
  QImage window(w, h, QImage::Format_RGB32);
  window.fill(Magenta);
  {
    QPainter painter(&window);
    r.CopyToWindow(painter);
  }
  for (int y = 30; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_NE(window.pixel(x, y), Magenta) << x << "," << y;
  EXPECT_EQ(CellColours(window, r, 0, 0, 2, 30), (std::set<Rgb>{{191, 191, 191}}));
  EXPECT_EQ(CellColours(window, r, 79, 24, 2, 30), (std::set<Rgb>{{0, 0, 255}}));

  r.FormResize(r.NaturalClientWidth(), r.NaturalClientHeight());
  EXPECT_FALSE(r.Stretched);
  EXPECT_EQ(r.Marker.Width, r.CellW);
}

TEST_F(Renderer, ResizeRedrawsCellsThatMatchTheClearedRecord) {
  r.ScreenRefresh();
  // The board blanks a cell to character 0, attribute 0 and the window is
  // resized before the next tick: the cell must not keep its old picture.
  SetCell(con, 3, 3, 0xDB, 0x0F);
  r.ScreenRefresh();
  SetCell(con, 3, 3, 0, 0);
  r.FormResize(1000, 700);
  r.ScreenRefresh();
  EXPECT_EQ(CellColours(r.ScreenBitmap(), r, 3, 3), (std::set<Rgb>{{0, 0, 0}}));
}

TEST_F(Renderer, CursorMarkStepsEverySixQuietTicksAndBlinks) {
  r.ScreenRefresh();  // draws the cleared screen
  con.CurX = 10;
  con.CurY = 5;
  for (int tick = 0; tick < 5; ++tick) r.ScreenRefresh();
  EXPECT_EQ(con.MarkX, 0) << "no step before the sixth quiet tick";
  r.ScreenRefresh();
  EXPECT_EQ(con.MarkX, 10);
  EXPECT_EQ(con.MarkY, 5);
  EXPECT_EQ(r.Marker.Left, 10 * r.CellW);
  EXPECT_EQ(r.Marker.Top, 6 * r.CellH + 30 - 2);
  const bool before = r.Marker.Visible;
  for (int tick = 0; tick < 6; ++tick) r.ScreenRefresh();
  EXPECT_NE(r.Marker.Visible, before) << "blinks while the cursor stays";
  for (int tick = 0; tick < 6; ++tick) r.ScreenRefresh();
  EXPECT_EQ(r.Marker.Visible, before);

  // Output on every tick holds the mark still.
  con.CurX = 20;
  for (int tick = 0; tick < 12; ++tick) {
    con.TelePutch('.');
    con.CurX = 20;
    r.ScreenRefresh();
  }
  EXPECT_EQ(con.MarkX, 10);
}

TEST_F(Renderer, CursorMarkFollowsTheStretchAndHidesBelowTheScreen) {
  r.ScreenRefresh();
  r.FormResize(2 * r.NaturalClientWidth(), 2 * (r.NaturalClientHeight() - 30) + 30);
  r.ScreenRefresh();  // the redraw the resize asked for
  con.CurX = 10;
  con.CurY = 5;
  r.BlinkTicks = 1;
  r.ScreenRefresh();
  EXPECT_EQ(r.Marker.Left, 2 * 10 * r.CellW);
  EXPECT_EQ(r.Marker.Top, 2 * (6 * r.CellH - 2) + 30);

  con.CurY = 30;  // the video service may put it there
  r.BlinkTicks = 1;
  r.ScreenRefresh();
  EXPECT_FALSE(r.Marker.Visible);
  for (int step = 0; step < 4; ++step) {
    r.BlinkTicks = 1;
    r.ScreenRefresh();
    EXPECT_FALSE(r.Marker.Visible);
  }
}

// A pass lets window messages run after each row; a tick, a resize and model
// changes in there start nested passes. When all is done the bitmap must show
// exactly the final model.
TEST_F(Renderer, NestedPassesLeaveTheBitmapShowingTheModel) {
  for (int cell = 0; cell < 2000; ++cell) SetCell(con, cell % 80, cell / 80, 'a' + cell % 26, cell % 256);
  int pumps = 0;
  r.RunPending = [&] {
    ++pumps;
    if (pumps == 4) {  // while the outer pass is at row 3
      for (int col = 0; col < 80; ++col) SetCell(con, col, 1, '#', 0x4E);   // already drawn by the outer pass
      for (int col = 0; col < 80; ++col) SetCell(con, col, 20, '%', 0x2F);  // not yet drawn
      r.ScreenRefresh();                                                    // nested pass
      SetCell(con, 7, 22, '!', 0x1C);
      r.FormResize(r.NaturalClientWidth() + 1, r.NaturalClientHeight());
      SetCell(con, 7, 2, 0, 0);
    }
  };
  r.ScreenRefresh();
  EXPECT_TRUE(con.ScreenChanged) << "changes made during the pass ask for another";
  r.RunPending = nullptr;
  r.ScreenRefresh();

  Console fresh;
  fresh.ScreenCells = con.ScreenCells;
  ScreenRenderer reference(fresh, ConsoleFont::LoadDefault(), 30);
  reference.ScreenRefresh();
  EXPECT_TRUE(r.ScreenBitmap() == reference.ScreenBitmap());
}

// ---- The font ----

namespace {

void WriteGz(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  gzclose(f);
}

void Put32(std::vector<std::uint8_t>& d, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("varlo-video-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

bool Lit(const ConsoleFont& f, int code, int x, int y) { return f.Glyph(static_cast<std::uint8_t>(code))[y * f.CellW + x] != 0; }

}  // namespace

// A PSF2 font in Unicode order: glyph n is a single dot in row n % 8 and is
// listed under some code point; the console finds glyphs through the table.
TEST(ConsoleFontPsf, FindsCodePage437GlyphsThroughTheUnicodeTable) {
  std::vector<std::uint8_t> d;
  Put32(d, 0x864AB572);
  Put32(d, 0);
  Put32(d, 32);
  Put32(d, 1);   // has a Unicode table
  Put32(d, 3);   // glyphs
  Put32(d, 8);   // bytes per glyph
  Put32(d, 8);   // height
  Put32(d, 8);   // width
  for (int g = 0; g < 3; ++g)
    for (int y = 0; y < 8; ++y) d.push_back(y == g ? 0x80 : (g == 2 ? 0xFF : 0));
  auto utf8 = [&](const char* s) { d.insert(d.end(), s, s + std::char_traits<char>::length(s)); };
  utf8("A");
  d.push_back(0xFF);
  utf8("\u263A\u00C7");  // smiley and C cedilla share glyph 1
  d.push_back(0xFE);
  utf8("e\u0301");  // a combining sequence names no single character
  d.push_back(0xFF);
  utf8("\u2500");  // box drawing: light horizontal
  d.push_back(0xFF);
  const std::string path = TempPath("uni.psfu.gz");
  WriteGz(path, d);

  const auto font = ConsoleFont::LoadPsf(path);
  std::remove(path.c_str());
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->CellW, 9);
  EXPECT_EQ(font->CellH, 8);
  EXPECT_TRUE(Lit(*font, 'A', 0, 0));
  EXPECT_TRUE(Lit(*font, 0x01, 0, 1));  // code 1 is the smiley
  EXPECT_TRUE(Lit(*font, 0x80, 0, 1));  // code 0x80 is C cedilla
  EXPECT_FALSE(Lit(*font, 'e', 0, 1));
  EXPECT_FALSE(Lit(*font, 'B', 0, 0)) << "not in the font: an empty cell";
  // 0xC4 is a line-drawing code: the ninth column repeats the eighth.
  EXPECT_TRUE(Lit(*font, 0xC4, 7, 3));
  EXPECT_TRUE(Lit(*font, 0xC4, 8, 3));
  EXPECT_FALSE(Lit(*font, 'A', 8, 0)) << "other codes leave the ninth column blank";
}

TEST(ConsoleFontPsf, ReadsPlainVersionOneFontsByCode) {
  std::vector<std::uint8_t> d = {0x36, 0x04, 0x00, 4};
  for (int g = 0; g < 256; ++g)
    for (int y = 0; y < 4; ++y) d.push_back(static_cast<std::uint8_t>(y == 0 ? g : 0));
  const std::string path = TempPath("plain.psf");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  const auto font = ConsoleFont::LoadPsf(path, false);
  std::remove(path.c_str());
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->CellW, 8);
  EXPECT_EQ(font->CellH, 4);
  EXPECT_TRUE(Lit(*font, 0x80, 0, 0));
  EXPECT_FALSE(Lit(*font, 0x80, 1, 0));
  EXPECT_TRUE(Lit(*font, 0x03, 6, 0));
  EXPECT_TRUE(Lit(*font, 0x03, 7, 0));
}

TEST(ConsoleFontPsf, RejectsMissingTruncatedAndForeignFiles) {
  EXPECT_FALSE(ConsoleFont::LoadPsf(TempPath("absent.psf")).has_value());
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x36, 0x04, 0x00, 16, 1, 2, 3},                                 // glyphs cut off
      {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},   // not a font
      {0x72, 0xB5, 0x4A, 0x86, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0,    // PSF2 with absurd sizes
       0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string path = TempPath("bad" + std::to_string(i) + ".psf.gz");
    WriteGz(path, bad[i]);
    EXPECT_FALSE(ConsoleFont::LoadPsf(path).has_value()) << i;
    std::remove(path.c_str());
  }
}

TEST(ConsoleFontDefault, DrawsEveryCodePage437Glyph) {
  EnsureApp();
  const ConsoleFont font = ConsoleFont::LoadDefault();
  ASSERT_NE(font.Name, "none") << "neither the VGA font nor DejaVu Sans Mono was found";
  std::string blank;
  for (int code = 1; code < 256; ++code) {
    if (code == 0x20 || code == 0xFF) continue;  // space and non-breaking space
    const std::uint8_t* g = font.Glyph(static_cast<std::uint8_t>(code));
    bool any = false;
    for (int i = 0; i < font.CellW * font.CellH; ++i) any = any || g[i] != 0;
    if (!any) blank += std::to_string(code) + " ";
  }
  EXPECT_EQ(blank, "") << "codes without a glyph in " << font.Name;
  for (int i = 0; i < font.CellW * font.CellH; ++i) ASSERT_EQ(font.Glyph(0)[i], 0) << "code 0 shows nothing";
}

TEST(ConsoleFontDefault, VgaFontFromConsoleData) {
  const std::string path = ConsoleFont::PsfSearchPath().front();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not installed (package console-data)";
  const auto font = ConsoleFont::LoadPsf(path);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->CellW, 9);
  EXPECT_EQ(font->CellH, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_TRUE(Lit(*font, 0xDB, x, y)) << "full block";
  int upper = 0, lower = 0;
  for (int x = 0; x < 9; ++x) upper += Lit(*font, 0xDF, x, 2), lower += Lit(*font, 0xDF, x, 13);
  EXPECT_EQ(upper, 9) << "upper half block";
  EXPECT_EQ(lower, 0);
}

TEST(ConsoleFontTrueType, RendersWithoutAntialiasing) {
  EnsureApp();
  const std::string path = ConsoleFont::TrueTypeSearchPath().front();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not installed (package fonts-dejavu-core)";
  const auto font = ConsoleFont::LoadTrueType(path);
  ASSERT_TRUE(font.has_value());
  EXPECT_GT(font->CellW, 4);
  EXPECT_GE(font->CellH, 16);
  std::set<int> values(font->Masks.begin(), font->Masks.end());
  EXPECT_EQ(values, (std::set<int>{0, 255}));
}
