// VFAT long names: the long-name entries (attribute 0x0F) that stand in
// front of an 8.3 entry and hold its name in UTF-16, 13 characters each,
// tied to the entry by the checksum of its 11 name bytes. Names reach the
// engine and leave it as UTF-8.
#pragma once

#include "common/FatLayout.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace murbeck::fat {

// The on-disk field names (BPB_BytsPerSec, DIR_Attr, ...) and their little-endian
// helpers read as the engine's own.
using namespace common::fat;

constexpr uint8_t AttrLongName = 0x0F;
constexpr uint8_t LongLastMark = 0x40;   // in the order byte of the last part (first on disk)
constexpr size_t LongNameMax = 255;      // UTF-16 units
constexpr size_t LongPartChars = 13;
// Byte offsets of the 13 UTF-16 characters within a long-name entry.
constexpr int LDIR_Chars[LongPartChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr int LDIR_Ord = 0;
constexpr int LDIR_Attr = 11;
constexpr int LDIR_Type = 12;
constexpr int LDIR_Chksum = 13;
constexpr int LDIR_FstClusLO = 26;

using RawEntry = std::array<uint8_t, 32>;

// Checksum of the 11 bytes of an 8.3 name as stored (a leading 0xE5 as 0x05).
uint8_t ShortNameChecksum(const uint8_t* name11);

// UTF-8 to UTF-16; false for bytes that are not UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& in);

// A name a long-name entry may hold: 1 to 255 units, no control character
// and none of " * / : < > ? \ |.
bool IsValidLongName(const std::u16string& name);
// The name with letters of the Latin, Greek and Cyrillic alphabets in lower
// case, for comparisons regardless of case.
std::u16string FoldCase(std::u16string name);

// Number of long-name entries a name takes.
inline size_t LongEntryCount(const std::u16string& name) { return (name.size() + LongPartChars - 1) / LongPartChars; }
// The long-name entries of a name, in the order they stand on disk (the last
// part, marked 0x40, first).
std::vector<RawEntry> PackLongName(const std::u16string& name, uint8_t checksum);
// The name held by a run of long-name entries (in disk order) in front of
// the 8.3 entry `alias`; false when the run does not belong to it: a wrong
// checksum, order numbers that do not count down from the marked last part
// to 1, or entries missing.
bool UnpackLongName(const std::vector<RawEntry>& run, const uint8_t* alias, std::u16string& name);

}  // namespace murbeck::fat
