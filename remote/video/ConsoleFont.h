// The console's fixed-pitch font: one glyph for each code page 437 code 0-255,
// kept as coverage masks (0 = background, 255 = foreground) of one cell each,
// so that drawing a cell is a fill of CellW x CellH pixels.
//
// The preferred font is the IBM VGA 8 x 16 font that Debian's console-data
// package ships as a PC Screen Font (default8x16.psf.gz): all 256 glyphs of
// the PC text screen, box drawing and blocks included. It is drawn 9 dots wide
// as the VGA does in text mode (the line-drawing codes 0xC0-0xDF repeat their
// eighth column), giving the VGA's 720 x 400 screen. Without it, a TrueType
// monospace font is rendered through the code page 437 to Unicode table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varlo::video {

class ConsoleFont {
 public:
  int CellW = 0;
  int CellH = 0;
  // What was loaded, for the user and for the logs, e.g. "VGA 9x16 (default8x16.psf.gz)".
  std::string Name;

  // CellW x CellH coverage bytes of the glyph of `code`, row by row.
  const std::uint8_t* Glyph(std::uint8_t code) const {
    return Masks.data() + static_cast<std::size_t>(code) * CellW * CellH;
  }

  // A PC Screen Font (version 1 or 2, plain or gzip-compressed). Glyphs are
  // found through the font's Unicode table when it has one, else by code.
  // nineDots widens 8-dot fonts to 9 as the VGA does. Nothing on failure.
  static std::optional<ConsoleFont> LoadPsf(const std::string& path, bool nineDots = true);

  // A TrueType/OpenType font rendered at pixelHeight without antialiasing,
  // so every pixel is exactly a foreground or a background colour. Needs a
  // running QGuiApplication; nothing without one or on failure.
  static std::optional<ConsoleFont> LoadTrueType(const std::string& path, int pixelHeight = 16);

  // Every glyph empty: cells show their background colour only.
  static ConsoleFont Blank(int cellW = 9, int cellH = 16);

  // The VGA font from its known Debian paths, else DejaVu Sans Mono, else
  // Blank(). Never fails.
  static ConsoleFont LoadDefault();

  // Known places of the fonts LoadDefault() tries, in order.
  static const std::vector<std::string>& PsfSearchPath();
  static const std::vector<std::string>& TrueTypeSearchPath();

  std::vector<std::uint8_t> Masks;  // 256 glyphs of CellW x CellH bytes
};

}  // namespace varlo::video
