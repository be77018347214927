// The files the database engine has open in this process, and the one way the rest of
// the program opens a file itself.
//
// POSIX record locks belong to the process and the file: closing any descriptor of a
// file lets go of every lock the process holds on it, the engine's included. So while
// the engine has a file open (a database, attached or not, its journal or its log),
// nothing else of the process opens and closes it: its bytes are read through the
// engine's own handle (readThroughEngine). Every plain open in the program goes through
// openFile, which refuses a file the engine has open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace dao {

// A descriptor the program opened itself, closed when it goes: the one owner of a plain
// descriptor. Move-only; one moved from, or made from -1, holds none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it; this one then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now (where it holds one): 0, or the errno of a close that failed (a write's
  // last fault may show only there).
  int close();
  // Closes what it holds and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file as ::open does (flags and mode alike), for every part of the program that
// opens a file itself. A file the engine has open in this process (by device and inode)
// is a programming error: it is not opened (or, found only once open, its descriptor is
// kept open and never closed), nothing is returned with errno EBUSY, and the error is
// reported to heldFileOpened. Otherwise the answer holds the descriptor, or none with
// errno set as ::open sets it.
Descriptor openFile(const std::string& path, int flags, mode_t mode = 0);

// Told of each open that openFile refused for a file the engine has open; by default
// nothing is told. The test programs make it fail the running test.
std::function<void(const std::string& path)>& heldFileOpened();

// The last call on a file that failed on this thread: an open, read, write, sync or
// truncation of a file the engine opened, or an open of openFile. `error` is its errno (0
// where no call has failed since the last take), `file` the name it was called on. The
// engine's answer alone does not tell a missing file from one the drive could not open, nor
// a file it may not write from one it fell back to reading only because the read-write open
// failed: this does. Taken (and so cleared) by the one who tells the failure
// (causeOfFailedCall).
struct FailedCall {
  int error = 0;
  std::string file;
};
FailedCall takeFailedCall();
// How many calls on files the engine opened have failed in this process so far, on any
// thread, for a drive, a network or a disk's room (not a missing file or a right the account
// lacks): a run that reads a file whole tells by it whether a call of its failed on the way.
std::uint64_t failedCallsSoFar();

// Whether this thread is inside one of the engine's own calls on its files, which close
// descriptors as the engine's own locking allows (a guard over the process's closes leaves
// those to it).
bool inEngineFileCall();

// Whether the engine has the file at `path` open in this process (by device and inode).
bool engineHasOpen(const std::string& path);

// Reads the bytes of a file the engine has open, through the engine's own handle: from
// `offset`, at most `length` bytes (to its end by default), handed to `piece` in parts of
// at most 1 MiB. False when the engine does not have the file open (nothing was read; the
// caller may read it with openFile); a read fault raises dao::Error 3043 naming the file.
// Nothing else keeps writers out meanwhile: a caller that needs one state of the file holds
// the engine's lock on it.
bool readThroughEngine(const std::string& path, const std::function<void(const unsigned char*, std::size_t)>& piece,
                       std::uint64_t offset = 0, std::uint64_t length = UINT64_MAX);

// Reads at most `count` bytes of a file the engine has open, from `offset`, into `buffer`,
// through the engine's own handle: the number read, fewer than `count` only at the file's
// end. -1 when the engine does not have the file open (nothing was read); a read fault
// raises dao::Error 3043 naming the file. Its reading of the handle (detail::readEngineFile)
// is the program's one: the form above and the database copy read through it too.
std::int64_t readThroughEngine(const std::string& path, void* buffer, std::size_t count, std::uint64_t offset);

// The size of a file the engine has open, as its handle tells; -1 when the engine does not
// have it open.
std::int64_t sizeThroughEngine(const std::string& path);

// A file opened for reading the one way the program may: through the engine's own handle
// while the engine has it open, through a descriptor of openFile (with `flags`) otherwise,
// and so once the engine has let the file go. With O_NOFOLLOW in `flags` a link is never
// followed, to the engine's file neither.
class ReadableFile {
 public:
  explicit ReadableFile(const std::string& path, int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // Whether it could be opened; when not, error() gives the errno of why.
  bool isOpen() const { return throughEngine_ || fd_.isOpen(); }
  int error() const { return error_; }
  bool throughEngine() const { return throughEngine_; }

  // The file's status (fstat of the descriptor, or stat of the engine's file); false with
  // errno on failure.
  bool status(struct stat& sb) const;
  // Its size as the reads see it; -1 on failure.
  std::int64_t size() const;
  // Reads at most `count` bytes from `offset` (one read: fewer may come, 0 at the end): the
  // number read, or -1 with errno (EIO for a fault of the engine's read).
  long long readAt(void* buffer, std::size_t count, std::uint64_t offset) const;
  // Reads exactly `count` bytes from `offset`; false when the file ends before or a read
  // fails.
  bool readWhole(void* buffer, std::size_t count, std::uint64_t offset) const;

 private:
  // The engine has closed the file: from now on it is read through openFile's descriptor.
  void letGo() const;

  std::string path_;
  int flags_;
  mutable Descriptor fd_;
  mutable int error_ = 0;
  mutable bool throughEngine_ = false;
  dev_t dev_ = 0;  // the file the engine has open, while it is read through the engine
  ino_t ino_ = 0;
};

}  // namespace dao
