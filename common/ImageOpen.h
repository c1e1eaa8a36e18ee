// Opening a floppy image file, the one way both programs do it.
//
// An image is opened for reading and writing when the user may write it and
// no other program is changing it; it then holds an exclusive advisory lock
// (flock) for as long as the descriptor stays open, so that murbeck and
// remotevarlo never write the same image at once. Where writing is refused
// (file mode, read-only mount, the lock held elsewhere) the image can still be
// opened for reading, and the caller learns why. Only regular files are
// taken: a FIFO, device or directory is refused without blocking.
#pragma once

#include <functional>
#include <string>

namespace common {

enum class ImageAccess {
  ReadOnly,             // for reading only, no lock
  ReadWrite,            // for writing, locked; refused when writing is not possible
  ReadWriteOrReadOnly,  // for writing, locked; for reading when writing is not possible
};

enum class ImageOpenError {
  None,
  System,       // the file cannot be opened at all; Errno says why
  NotRegular,   // a directory (Errno EISDIR), FIFO, device or socket (Errno EINVAL)
  NotWritable,  // ReadWrite: the file exists but may not be written (file mode, read-only mount); Errno
  Locked,       // ReadWrite: another program holds the image's lock
};

// Why an image was opened for reading only.
enum class ReadOnlyReason {
  None,
  FileMode,       // permissions, an immutable or busy file (Errno EACCES, EPERM, ETXTBSY)
  ReadOnlyMount,  // the file system is mounted read-only (Errno EROFS)
  Locked,         // another program holds the image's lock
};

struct OpenedImage {
  int Fd = -1;  // the open descriptor (close-on-exec, blocking), -1 on failure
  ImageOpenError Error = ImageOpenError::None;
  int Errno = 0;  // with Error System, NotRegular or NotWritable
  bool ReadOnly = false;
  ReadOnlyReason Why = ReadOnlyReason::None;
  int WhyErrno = 0;  // the refusal of the read-write open, for FileMode and ReadOnlyMount

  bool Ok() const { return Fd >= 0; }
};

// The image a caller already holds open (and locked). When the image asked
// for is that same file, its lock is the caller's own: Release is called to
// give it up (it must close Fd) and the new descriptor takes the lock.
struct HeldImage {
  int Fd = -1;
  std::function<void()> Release;
};

OpenedImage OpenDiskImage(const std::string& path, ImageAccess access, const HeldImage& held = {});

// The reason of a read-only open in words: the system's text for the refused
// write ("Permission denied", "Read-only file system"), or
// "the image is in use by another program".
std::string ReadOnlyReasonText(const OpenedImage& image);

// The text of a lock held elsewhere.
inline constexpr const char* kImageInUse = "the image is in use by another program";

}  // namespace common
