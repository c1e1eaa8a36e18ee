// The clock of everything murbeck writes; see Clock.h.
#include "explorer/fat/Clock.h"

#include <cstdlib>

namespace murbeck::fat {

namespace {

// A value's bits spread over all 64 (the finalizer of SplitMix64).
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

SourceDate ParseSourceDate(const char* text) {
  SourceDate date;
  // A null or empty value counts as not set, so the date stays Unset with Seconds 0.
  if (!text || !*text) return date;
  uint64_t seconds = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') {
      date.Status = SourceDateStatus::NotANumber;
      return date;
    }
    // Digits stop accumulating once the value passes kLastFatSecond, so a long run of digits
    // cannot overflow 64 bits; the remaining characters are still checked to be digits.
    if (seconds <= static_cast<uint64_t>(kLastFatSecond)) seconds = seconds * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (seconds > static_cast<uint64_t>(kLastFatSecond)) {
    date.Status = SourceDateStatus::PastFatDates;
    return date;
  }
  date.Status = SourceDateStatus::Set;
  date.Seconds = static_cast<std::time_t>(seconds);
  return date;
}

const SourceDate& EnvironmentSourceDate() {
  // A function-local static is initialised once, on the first call, and that initialisation is
  // thread-safe, so later changes to the environment are not seen.
  static const SourceDate date = ParseSourceDate(std::getenv("SOURCE_DATE_EPOCH"));
  return date;
}

std::string SourceDateProblem(const SourceDate& date) {
  switch (date.Status) {
    case SourceDateStatus::Unset:
    case SourceDateStatus::Set:
      return {};
    case SourceDateStatus::NotANumber:
      return "SOURCE_DATE_EPOCH is not a decimal number of seconds";
    case SourceDateStatus::PastFatDates:
      return "SOURCE_DATE_EPOCH is past 2107-12-31, the last date a FAT entry holds";
  }
  return {};
}

std::time_t StampNow() {
  const SourceDate& date = EnvironmentSourceDate();
  return date.Status == SourceDateStatus::Set ? date.Seconds : std::time(nullptr);
}

std::time_t ClampToSourceDate(std::time_t hostSeconds) {
  const SourceDate& date = EnvironmentSourceDate();
  // Only stamps later than SOURCE_DATE_EPOCH are pulled back to it; earlier host stamps are kept
  // as they are.
  return date.Status == SourceDateStatus::Set && hostSeconds > date.Seconds ? date.Seconds : hostSeconds;
}

uint32_t VolumeSerialNow() {
  timespec now{};
  std::tm t{};
  const SourceDate& date = EnvironmentSourceDate();
  if (date.Status == SourceDateStatus::Set) {
    // On this path `now` stays zeroed, so the hundredths below are 0 and the serial depends only
    // on that second in UTC.
    gmtime_r(&date.Seconds, &t);
  } else {
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &t);
  }
  // DOS adds the date and time words: month and day + seconds and
  // hundredths, year + hours and minutes.
  const uint32_t lo = static_cast<uint32_t>(((t.tm_mon + 1) << 8 | t.tm_mday) + (t.tm_sec << 8 | now.tv_nsec / 10000000));
  const uint32_t hi = static_cast<uint32_t>((t.tm_year + 1900) + (t.tm_hour << 8 | t.tm_min));
  // Each half is a sum of two 16-bit words that may carry past 16 bits; the masks keep the low 16,
  // with the year-based sum in the upper half.
  return (hi & 0xFFFF) << 16 | (lo & 0xFFFF);
}

common::Guid NewGuid(uint64_t salt) {
  const SourceDate& date = EnvironmentSourceDate();
  // Without a set SOURCE_DATE_EPOCH every GUID is random and `salt` is ignored.
  if (date.Status != SourceDateStatus::Set) return common::RandomGuid();
  // The salt is mixed before the XOR, so different salts give different seeds for the same second.
  const uint64_t seed = Mix(static_cast<uint64_t>(date.Seconds) ^ Mix(salt));
  const uint64_t halves[2] = {Mix(seed), Mix(seed ^ 0x5555555555555555ull)};
  std::array<uint8_t, 16> bytes{};
  // Byte i takes byte i % 8 of half i / 8, least significant first: bytes 0–7 come from the first
  // half and 8–15 from the second.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (i % 8)));
  return common::GuidFromBytes(bytes);
}

}  // namespace murbeck::fat
