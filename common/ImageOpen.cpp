#include "common/ImageOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

namespace {

constexpr int kNotRegular = -2;

// Errors of a read-write open that still leave the file readable.
bool WriteRefused(int err) { return err == EACCES || err == EROFS || err == EPERM || err == ETXTBSY; }

// Opens path without blocking (a FIFO without a writer, a tty waiting for a
// carrier) and keeps the descriptor only for a regular file, then makes it
// blocking. -1 with errno set when open fails; kNotRegular after filling in
// the refusal.
int OpenRegular(const std::string& path, int flags, OpenedImage& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != EISDIR) return -1;
    out.Error = ImageOpenError::NotRegular;
    out.Errno = EISDIR;
    return kNotRegular;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.Error = ImageOpenError::NotRegular;
    out.Errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return kNotRegular;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool TryLock(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

OpenedImage OpenForReading(const std::string& path, OpenedImage r) {
  const int fd = OpenRegular(path, O_RDONLY, r);
  if (fd == kNotRegular) return r;
  if (fd < 0) {
    r.Error = ImageOpenError::System;
    r.Errno = errno;
    return r;
  }
  r.Fd = fd;
  r.ReadOnly = true;
  return r;
}

}  // namespace

OpenedImage OpenDiskImage(const std::string& path, ImageAccess access, const HeldImage& held) {
  OpenedImage r;
  if (access == ImageAccess::ReadOnly) return OpenForReading(path, r);

  const int fd = OpenRegular(path, O_RDWR, r);
  if (fd == kNotRegular) return r;
  if (fd < 0) {
    const int err = errno;
    if (!WriteRefused(err)) {
      r.Error = ImageOpenError::System;
      r.Errno = err;
      return r;
    }
    if (access == ImageAccess::ReadWrite) {
      r.Error = ::access(path.c_str(), F_OK) == 0 ? ImageOpenError::NotWritable : ImageOpenError::System;
      r.Errno = err;
      return r;
    }
    r.Why = err == EROFS ? ReadOnlyReason::ReadOnlyMount : ReadOnlyReason::FileMode;
    r.WhyErrno = err;
    return OpenForReading(path, r);
  }

  bool locked = TryLock(fd);
  if (!locked && held.Fd >= 0 && held.Release && SameFile(fd, held.Fd)) {
    // The lock is the caller's own, on the image chosen again.
    held.Release();
    locked = TryLock(fd);
  }
  if (!locked) {
    // Another program is changing the image: look, but do not touch.
    ::close(fd);
    if (access == ImageAccess::ReadWrite) {
      r.Error = ImageOpenError::Locked;
      return r;
    }
    r.Why = ReadOnlyReason::Locked;
    return OpenForReading(path, r);
  }
  r.Fd = fd;
  return r;
}

std::string ReadOnlyReasonText(const OpenedImage& image) {
  switch (image.Why) {
    case ReadOnlyReason::Locked:
      return kImageInUse;
    case ReadOnlyReason::FileMode:
    case ReadOnlyReason::ReadOnlyMount:
      return std::strerror(image.WhyErrno);
    case ReadOnlyReason::None:
      break;
  }
  return {};
}

}  // namespace common
