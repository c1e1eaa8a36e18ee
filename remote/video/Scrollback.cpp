/*
 * Keeps scrolled-off lines in a fixed ring of count_ lines starting at slot first_; total_ lets a
 * copy fetch only the newer lines.
 */
#include "remote/video/Scrollback.h"

#include <algorithm>
#include <cstring>

namespace varlo::video {

void Scrollback::Push(const std::uint8_t* line) {
  if (ring_.empty()) ring_.resize(static_cast<size_t>(kLines) * kLineBytes);
  const int slot = (first_ + count_) % kLines;
  std::memcpy(&ring_[static_cast<size_t>(slot) * kLineBytes], line, kLineBytes);
  if (count_ < kLines) ++count_;
  else first_ = (first_ + 1) % kLines;
  ++total_;
}

const std::uint8_t* Scrollback::Line(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return &ring_[static_cast<size_t>((first_ + index) % kLines) * kLineBytes];
}

void Scrollback::CatchUp(const Scrollback& from) {
  if (from.total_ < total_) Clear();  // the source started again
  // Only the source's last count_ lines exist: total 5 against 12, with 10 kept, fetches 7
  // (indices 3 to 9).
  const std::uint64_t missing = std::min<std::uint64_t>(from.total_ - total_, static_cast<std::uint64_t>(from.count_));
  for (int i = from.count_ - static_cast<int>(missing); i < from.count_; ++i) Push(from.Line(i));
  total_ = from.total_;
}

void Scrollback::Clear() {
  first_ = 0;
  count_ = 0;
  total_ = 0;
}

}  // namespace varlo::video
