/*
 * Loads a 256-glyph fixed-pitch console font into per-code coverage masks, either from a PC Screen
 * Font file or by drawing a TrueType font with Qt. The PSF path reads the whole file through zlib
 * and checks its header against the file's size. It then picks each glyph through the font's
 * Unicode table, keyed by the code page 437 character, or by code number when there is no table,
 * and unpacks its bit rows into bytes of 0 or 255. The TrueType path paints each character into a
 * greyscale image and copies its rows. LoadDefault tries the known PSF paths, then the TrueType
 * path, then an empty font.
 */
#include "remote/video/ConsoleFont.h"

#include <zlib.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstring>
#include <unordered_map>

#include "common/Cp437.h"

namespace varlo::video {

namespace {

// A larger file is refused rather than read on.
constexpr std::size_t MaxFontFile = 4 << 20;  // console fonts are a few kilobytes

// The whole file, through zlib so that .gz and plain files read alike.
std::optional<std::vector<std::uint8_t>> ReadFontFile(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[16384];
  bool ok = true;
  for (;;) {
    // A negative count is a read or decompression error and an empty read is the end of the data.
    const int got = gzread(file, chunk, sizeof chunk);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
    // The size is checked after each chunk, so a refused file may have been read up to one chunk
    // past the limit.
    if (data.size() > MaxFontFile) {
      ok = false;
      break;
    }
  }
  gzclose(file);
  if (!ok) return std::nullopt;
  return data;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  // Little-endian: the bytes 01 02 00 00 give 0x0201.
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// One code point from UTF-8 at d[i]; advances i. Malformed bytes yield 0xFFFD.
char32_t NextUtf8(const std::vector<std::uint8_t>& d, std::size_t& i, std::size_t end) {
  // The lead byte gives the number of continuation bytes. For example, E2 94 80 gives 2, then
  // 0x94, then 0x2500. On a bad continuation byte, i is left on it, so it is read again as the
  // next lead byte.
  const std::uint8_t b = d[i++];
  int more = 0;
  char32_t cp = 0;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    more = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  for (; more > 0; --more) {
    if (i >= end || (d[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d[i++] & 0x3F);
  }
  return cp;
}

// Where the glyph bitmaps lie in the file and how big each one is, as read from either header
// version.
struct PsfLayout {
  std::size_t glyphs = 0, bytesPerGlyph = 0, glyphStart = 0;
  int width = 0, height = 0;
  bool hasTable = false;
  bool psf2 = false;
};

std::optional<PsfLayout> ParsePsfHeader(const std::vector<std::uint8_t>& d) {
  PsfLayout l;
  // Version 1 header of four bytes. Bit 0 of the mode byte gives 512 glyphs instead of 256, and
  // bits 1-2 announce a Unicode table. Glyphs are always 8 dots wide, one byte per row, so a glyph
  // takes as many bytes as it is high.
  if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
    const std::uint8_t mode = d[2];
    l.glyphs = (mode & 0x01) ? 512 : 256;
    l.hasTable = (mode & 0x06) != 0;
    l.height = d[3];
    l.width = 8;
    l.bytesPerGlyph = d[3];
    l.glyphStart = 4;
  } else if (d.size() >= 32 && Le32(d, 0) == 0x864AB572) {
    l.psf2 = true;
    l.glyphStart = Le32(d, 8);
    l.hasTable = (Le32(d, 12) & 1) != 0;
    l.glyphs = Le32(d, 16);
    l.bytesPerGlyph = Le32(d, 20);
    const std::uint32_t h = Le32(d, 24), w = Le32(d, 28);
    if (h > 64 || w > 64) return std::nullopt;
    l.height = static_cast<int>(h);
    l.width = static_cast<int>(w);
  } else {
    return std::nullopt;
  }
  if (l.width < 1 || l.height < 1 || l.glyphs == 0 || l.glyphs > 65536) return std::nullopt;
  // Each row is padded to whole bytes: a 9-dot font needs 2 bytes a row, so 16 rows need at least
  // 32 bytes.
  const std::size_t rowBytes = (l.width + 7) / 8;
  if (l.bytesPerGlyph < rowBytes * l.height) return std::nullopt;
  // This division cannot be by zero, because the check above makes bytesPerGlyph at least 1. It
  // rejects files too short to hold every glyph.
  if (l.glyphStart > d.size() || (d.size() - l.glyphStart) / l.bytesPerGlyph < l.glyphs) return std::nullopt;
  return l;
}

// Unicode code point -> glyph number, from the table after the glyphs.
std::unordered_map<char32_t, std::size_t> ReadUnicodeTable(const std::vector<std::uint8_t>& d,
                                                          const PsfLayout& l) {
  std::unordered_map<char32_t, std::size_t> map;
  std::size_t i = l.glyphStart + l.glyphs * l.bytesPerGlyph;
  std::size_t glyph = 0;
  bool inSequence = false;  // combining sequences name no single code point
  if (!l.psf2) {
    // Version 1 entries are 16-bit little-endian. 0xFFFF ends the current glyph's list, and 0xFFFE
    // starts its combining sequences, which run to that end.
    while (i + 1 < d.size() && glyph < l.glyphs) {
      const char32_t u = d[i] | (d[i + 1] << 8);
      i += 2;
      if (u == 0xFFFF) {
        ++glyph;
        inSequence = false;
      } else if (u == 0xFFFE) {
        inSequence = true;
      } else if (!inSequence) {
        // emplace keeps the first glyph listed for a code point if a later glyph repeats it.
        map.emplace(u, glyph);
      }
    }
  } else {
    // Version 2 lists code points in UTF-8, with 0xFF ending a glyph's list and 0xFE starting its
    // sequences.
    while (i < d.size() && glyph < l.glyphs) {
      if (d[i] == 0xFF) {
        ++glyph;
        ++i;
        inSequence = false;
      } else if (d[i] == 0xFE) {
        inSequence = true;
        ++i;
      } else {
        const char32_t u = NextUtf8(d, i, d.size());
        if (!inSequence) map.emplace(u, glyph);
      }
    }
  }
  return map;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<ConsoleFont> ConsoleFont::LoadPsf(const std::string& path, bool nineDots) {
  const auto data = ReadFontFile(path);
  if (!data) return std::nullopt;
  const auto layout = ParsePsfHeader(*data);
  if (!layout) return std::nullopt;
  const PsfLayout& l = *layout;
  std::unordered_map<char32_t, std::size_t> table;
  if (l.hasTable) table = ReadUnicodeTable(*data, l);

  ConsoleFont font;
  // Only 8-dot fonts are widened; other widths are drawn as they are.
  const bool widen = nineDots && l.width == 8;
  font.CellW = widen ? 9 : l.width;
  font.CellH = l.height;
  // Zeroed first, so every code skipped below stays an empty cell.
  font.Masks.assign(static_cast<std::size_t>(256) * font.CellW * font.CellH, 0);
  const std::size_t rowBytes = (l.width + 7) / 8;
  for (int code = 0; code < 256; ++code) {
    std::size_t glyph = static_cast<std::size_t>(code);
    // A table that was announced but yielded no entries falls back to glyph number = code.
    if (!table.empty()) {
      const auto found = table.find(common::Cp437ToUnicode(static_cast<std::uint8_t>(code)));
      if (found == table.end()) continue;  // the font lacks it: an empty cell
      glyph = found->second;
    } else if (glyph >= l.glyphs) {
      continue;
    }
    // In bounds: the header check guaranteed room for l.glyphs glyphs, and glyph is below that in
    // both branches.
    const std::uint8_t* bits = data->data() + l.glyphStart + glyph * l.bytesPerGlyph;
    std::uint8_t* mask = font.Masks.data() + static_cast<std::size_t>(code) * font.CellW * font.CellH;
    // The VGA's ninth column repeats the eighth for the line-drawing codes,
    // so horizontal lines join across cells, and is blank for all others.
    const bool repeatLast = widen && code >= 0xC0 && code <= 0xDF;
    for (int y = 0; y < l.height; ++y) {
      const std::uint8_t* row = bits + y * rowBytes;
      for (int x = 0; x < l.width; ++x)
        if (row[x / 8] & (0x80 >> (x % 8))) mask[y * font.CellW + x] = 255;
      if (repeatLast) mask[y * font.CellW + 8] = mask[y * font.CellW + 7];
    }
  }
  // Gives, for example, "VGA 9x16 (default8x16.psf.gz)" for a widened 8 x 16 font.
  font.Name = "VGA " + std::to_string(font.CellW) + "x" + std::to_string(font.CellH) + " (" + BaseName(path) + ")";
  return font;
}

std::optional<ConsoleFont> ConsoleFont::LoadTrueType(const std::string& path, int pixelHeight) {
  // Qt font loading and painting need the application object, so the call fails without it.
  if (qGuiApp == nullptr || pixelHeight < 4 || pixelHeight > 128) return std::nullopt;
  const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path));
  if (id < 0) return std::nullopt;
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) return std::nullopt;
  QFont qfont(families.first());
  qfont.setPixelSize(pixelHeight);
  qfont.setStyleHint(QFont::Monospace);
  // Without antialiasing and font merging, every code is drawn from this one font in pure
  // foreground or background.
  qfont.setStyleStrategy(static_cast<QFont::StyleStrategy>(QFont::NoAntialias | QFont::NoFontMerging));
  const QFontMetrics metrics(qfont);

  ConsoleFont font;
  // The cell is the size of the letter O, as for any fixed-pitch font.
  font.CellW = metrics.horizontalAdvance(QLatin1Char('O'));
  font.CellH = metrics.height();
  if (font.CellW < 1 || font.CellH < 1 || font.CellW > 128 || font.CellH > 128) return std::nullopt;
  font.Masks.assign(static_cast<std::size_t>(256) * font.CellW * font.CellH, 0);
  // One byte per pixel, matching the mask layout, so each scanline can be copied as is.
  QImage cell(font.CellW, font.CellH, QImage::Format_Grayscale8);
  for (int code = 0; code < 256; ++code) {
    const char32_t u = common::Cp437ToUnicode(static_cast<std::uint8_t>(code));
    cell.fill(0);
    {
      QPainter painter(&cell);
      painter.setFont(qfont);
      painter.setPen(Qt::white);
      // The baseline sits at the ascent, so the tallest glyphs start at the cell's top row.
      painter.drawText(0, metrics.ascent(), QString::fromUcs4(&u, 1));
    }
    std::uint8_t* mask = font.Masks.data() + static_cast<std::size_t>(code) * font.CellW * font.CellH;
    // Copies only CellW bytes of each scanline, leaving out any padding at its end.
    for (int y = 0; y < font.CellH; ++y) std::memcpy(mask + y * font.CellW, cell.constScanLine(y), font.CellW);
  }
  font.Name = families.first().toStdString() + " " + std::to_string(font.CellW) + "x" + std::to_string(font.CellH);
  return font;
}

// Keeps the renderer working with no font at all; the cell size sets the screen's pixel size.
ConsoleFont ConsoleFont::Blank(int cellW, int cellH) {
  ConsoleFont font;
  font.CellW = cellW;
  font.CellH = cellH;
  font.Masks.assign(static_cast<std::size_t>(256) * cellW * cellH, 0);
  font.Name = "none";
  return font;
}

const std::vector<std::string>& ConsoleFont::PsfSearchPath() {
  // Built once on first use and shared by every caller.
  static const std::vector<std::string> paths = {
      "/usr/share/consolefonts/default8x16.psf.gz",      // Debian: console-data
      "/usr/share/kbd/consolefonts/default8x16.psfu.gz",  // kbd's own layout
      "/usr/lib/kbd/consolefonts/default8x16.psfu.gz",
  };
  return paths;
}

const std::vector<std::string>& ConsoleFont::TrueTypeSearchPath() {
  static const std::vector<std::string> paths = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",  // Debian: fonts-dejavu-core
  };
  return paths;
}

ConsoleFont ConsoleFont::LoadDefault() {
  // PSF fonts load with nineDots on and TrueType fonts at 16 pixels, so the usual result is 9 x 16
  // cells.
  for (const auto& path : PsfSearchPath())
    if (auto font = LoadPsf(path)) return *font;
  for (const auto& path : TrueTypeSearchPath())
    if (auto font = LoadTrueType(path)) return *font;
  return Blank();
}

}  // namespace varlo::video
