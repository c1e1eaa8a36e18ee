// Where every time stamp, serial number and GUID that murbeck writes comes
// from. Without SOURCE_DATE_EPOCH: the system clock (entries are stamped in
// UTC, the volume serial from the local date and time as DOS makes it) and
// random GUIDs. With it (a decimal number of seconds since 1970, read in
// UTC so that the time zone plays no part): that second for every new
// stamp, a serial and GUIDs derived from it, and host files' stamps clamped
// to it, so that the same commands on the same inputs make the same bytes.
// The environment is read once; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/GptWriter.h"

namespace murbeck::fat {

enum class SourceDateStatus : uint8_t {
  Unset,        // not set, or empty
  Set,
  NotANumber,   // anything but decimal digits
  PastFatDates, // after 2107-12-31 23:59:58 UTC, the last second a FAT entry holds
};

struct SourceDate {
  SourceDateStatus Status = SourceDateStatus::Unset;
  std::time_t Seconds = 0;
};

// The last second a FAT directory entry can hold (2107-12-31 23:59:58 UTC).
constexpr std::time_t kLastFatSecond = 4354819198;

// SOURCE_DATE_EPOCH's value read as such (nullptr: not set).
SourceDate ParseSourceDate(const char* text);
// The process's SOURCE_DATE_EPOCH, read at the first call.
const SourceDate& EnvironmentSourceDate();
// Why a value cannot be used, in words naming the variable; empty when it can.
std::string SourceDateProblem(const SourceDate& date);

// The second new entries are stamped with (UTC seconds).
std::time_t StampNow();
// A host file's time stamp as it is written: unchanged, or clamped to
// SOURCE_DATE_EPOCH when later.
std::time_t ClampToSourceDate(std::time_t hostSeconds);
// A volume serial number from the date and time, as DOS makes one (with
// SOURCE_DATE_EPOCH: from that second in UTC, hundredths 0).
uint32_t VolumeSerialNow();
// A new unique GUID: random, or with SOURCE_DATE_EPOCH derived from it and
// `salt` (what the GUID is for), the same for the same two.
common::Guid NewGuid(uint64_t salt);

}  // namespace murbeck::fat
