// Code page 437, the PC's character set, as Unicode: the glyphs a PC text
// screen shows for each code 0-255, control codes included (0x01 is the
// smiley, 0x7F the house). Code 0 shows nothing and maps to a space. The one
// table of the project: the console screen and the FAT names of images use it.
#pragma once

#include <cstdint>
#include <string>

namespace common {

char32_t Cp437ToUnicode(std::uint8_t code);
// The other way: the code (1-255) whose glyph is c, or -1 where the code page
// has none. A space is 0x20.
int Cp437OfUnicode(char32_t c);

// Appends the character c in UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace common
