// The lines that scrolled off the top of the console's screen, with their
// colours: the last kLines of them, oldest first. The ring is allocated at
// the first line kept.
#pragma once

#include <cstdint>
#include <vector>

namespace varlo::video {

class Scrollback {
 public:
  static constexpr int kLines = 10000;
  static constexpr int kLineBytes = 80 * 2;  // character and attribute per cell

  // Keeps one line of kLineBytes bytes; the oldest goes when full.
  void Push(const std::uint8_t* line);
  // Lines kept, and the line `index` of them (0 is the oldest).
  int Count() const { return count_; }
  const std::uint8_t* Line(int index) const;
  // Lines ever kept: tells a copy which lines it lacks.
  std::uint64_t Total() const { return total_; }
  // Takes the lines that `from` kept since this copy last caught up.
  void CatchUp(const Scrollback& from);
  void Clear();

 private:
  std::vector<std::uint8_t> ring_;
  int first_ = 0;  // ring slot of the oldest line
  int count_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace varlo::video
