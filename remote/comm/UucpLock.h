// UUCP lock files, as minicom, picocom and ser2net take them: LCK..NAME in
// /run/lock (or /var/lock), holding the owner's pid as ten ASCII digits. A
// lock whose pid is gone is stale and removed.
#pragma once

#include <string>

namespace varlo::serial {

// Takes the lock of the device at path (links followed). 0 with file set to
// the lock taken (empty where no lock directory can be written, as on a
// system without one, and for a pseudo-terminal); EBUSY while a live
// process holds the lock.
int TakeUucpLock(const std::string& path, std::string& file, const std::string& dir = "");
void ReleaseUucpLock(const std::string& file);

}  // namespace varlo::serial
