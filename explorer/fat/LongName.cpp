/*
 * Converts names between UTF-8 and UTF-16, checks and case-folds long names, and maps a UTF-16
 * name to and from the run of 32-byte long-name entries that stands in front of an 8.3 entry.
 * PackLongName builds the run in disk order with the alias checksum in each entry. UnpackLongName
 * accepts a run only when its order bytes count down from the marked part to 1 and each checksum
 * matches the alias, then reads the characters back from the last entry on disk to the first. The
 * listing code passes the entries it gathered to UnpackLongName and turns the result into UTF-8
 * with Utf16ToUtf8.
 */
#include "explorer/fat/LongName.h"

#include <cstring>

#include "common/FatLayout.h"

namespace murbeck::fat {

using namespace common::fat;

uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the next byte. For example, a sum of 0x03 becomes
  // 0x80 + 0x01 = 0x81 before the byte is added.
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Two-byte overlongs were already excluded by the lead-byte range, so only three- and
    // four-byte forms need this check.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // For example, U+1F600 becomes 0xF600, which gives the pair 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool IsValidLongName(const std::u16string& name) {
  if (name.empty() || name.size() > LongNameMax) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    // The check is made only below 0x80, so that the cast to char cannot cut a wider unit down to
    // a forbidden byte, as 0x12A would become '*'.
    if (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr) return false;
  }
  return true;
}

std::u16string FoldCase(std::u16string name) {
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c + 32);
    } else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {  // Latin-1 capitals
      c = static_cast<char16_t>(c + 32);
    } else if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
      // Latin Extended-A: capital and small letters in pairs (the run
      // 0x139-0x148 and 0x179-0x17E pairs odd with even).
      const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      // For example, 0x100 (even) becomes 0x101, and 0x139 (odd, inside an odd run) becomes 0x13A.
      // The excluded code points are left as they are.
      if (oddPairs ? (c & 1) : !(c & 1)) c = static_cast<char16_t>(c + 1);
    } else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {  // Greek capitals
      c = static_cast<char16_t>(c + 32);
    } else if (c >= 0x410 && c <= 0x42F) {  // Cyrillic capitals
      c = static_cast<char16_t>(c + 32);
    } else if (c >= 0x400 && c <= 0x40F) {
      // 0x400 to 0x40F map to 0x450 to 0x45F. For example, 0x401 becomes 0x451.
      c = static_cast<char16_t>(c + 80);
    }
  }
  return name;
}

std::vector<RawEntry> PackLongName(const std::u16string& name, uint8_t checksum) {
  // An empty name gives zero parts and an empty run.
  const size_t parts = LongEntryCount(name);
  std::vector<RawEntry> run(parts);
  for (size_t p = 0; p < parts; ++p) {
    // For a 30-unit name, parts is 3. Characters 0 to 12 go in run[2] with order 1, and characters
    // 26 to 29 go in run[0] with order 0x43.
    RawEntry& e = run[parts - 1 - p];  // part p + 1 stands (parts - 1 - p) places from the front
    e.fill(0);
    e[LDIR_Ord] = static_cast<uint8_t>((p + 1) | (p + 1 == parts ? LongLastMark : 0));
    e[LDIR_Attr] = AttrLongName;
    e[LDIR_Type] = 0;
    e[LDIR_Chksum] = checksum;
    for (size_t k = 0; k < LongPartChars; ++k) {
      const size_t at = p * LongPartChars + k;
      // The name ends with one 0x0000; the rest of its last part is 0xFFFF.
      const uint16_t c = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
      Put16(e.data() + LDIR_Chars[k], c);
    }
    Put16(e.data() + LDIR_FstClusLO, 0);
  }
  return run;
}

bool UnpackLongName(const std::vector<RawEntry>& run, const uint8_t* alias, std::u16string& name) {
  name.clear();
  const size_t parts = run.size();
  // 20 parts of 13 units cover the 255-unit maximum.
  if (parts == 0 || parts > 20) return false;
  const uint8_t sum = ShortNameChecksum(alias);
  for (size_t i = 0; i < parts; ++i) {
    const RawEntry& e = run[i];
    // The mask keeps the 0x40 bit, so only run[0] may carry it. Three parts must read 0x43, 0x02,
    // 0x01.
    const uint8_t expected = static_cast<uint8_t>((parts - i) | (i == 0 ? LongLastMark : 0));
    if ((e[LDIR_Ord] & 0x7F) != expected || e[LDIR_Chksum] != sum) return false;
  }
  for (size_t p = 0; p < parts; ++p) {
    const RawEntry& e = run[parts - 1 - p];
    for (size_t k = 0; k < LongPartChars; ++k) {
      const uint16_t c = Le16(e.data() + LDIR_Chars[k]);
      // A terminator is accepted only in the part read last, which is run[0]. A terminator in an
      // earlier part means the run does not belong to the alias.
      if (c == 0x0000) return !name.empty() && p + 1 == parts;
      name.push_back(static_cast<char16_t>(c));
    }
  }
  return !name.empty();
}

}  // namespace murbeck::fat
