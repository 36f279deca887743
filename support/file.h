// Files and descriptors: the few ways files are opened, reads that a signal
// does not cut short, and an owner that closes a descriptor.
//
// The openers return what open or lseek returns: a descriptor, or -1 with
// errno set.
//
//   file_open_read       O_RDONLY | O_NONBLOCK
//   file_open_append     O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT, mode 0600
//   file_open_exclusive  O_WRONLY | O_CREAT | O_EXCL, mode 0644, blocking
//   seek_to              lseek from the start; 0, or -1 on failure
//   file_read            what one read returns: bytes read (> 0), 0 at the
//                        end of input, -1 with errno
//   file_read_full       0 when all n bytes were read from the descriptor's
//                        offset, in as many reads as it takes; 1 when the
//                        input ends before them; -1 with errno
//   file_read_full_at    the same from position, with pread (the offset
//                        stays where it was)
//   file_size_unlimited  true when the soft RLIMIT_FSIZE is infinite (or
//                        cannot be asked): no write is ever cut short by it
//   file_room_check      0 when length more bytes fit in the file under the
//                        soft RLIMIT_FSIZE, or when the limit does not bind
//                        (no limit, not a regular file, no size to be had:
//                        the write itself decides); -1 with errno EFBIG when
//                        they would pass it
//   file_append_mend     after a write of lines to a file opened for
//                        appending took only the first written bytes of
//                        bytes: the whole lines among them stay, and the
//                        part of a line after them is taken back (see
//                        below); the length of what stays, from which the
//                        rest is to be written: the whole lines, or all
//                        of written when nothing was taken back (no part
//                        of a line, not a regular file, or no way to mend)
//
// A write that RLIMIT_FSIZE stops part-way writes the bytes up to the limit
// and returns a short count, so a line would reach the file torn. A writer
// whose lines must land whole asks file_room_check before each write and
// then writes nothing, failing as a write past the limit fails. Another
// process appending to the same file between the check and the write can
// still cut it short, and a full disk (ENOSPC) or quota cuts a write short
// wherever its last block ends: file_append_mend takes such a part of a
// line back. It finds where the part began from the descriptor's offset,
// which the write left at the part's end. When the file still ends there
// (nothing was appended since), it is cut back to where the part began;
// else another process's bytes follow it, which are left as they are, and
// the part is overwritten in place with spaces and a newline (a lone
// newline for one byte), so that their line begins a line of its own.
// Another process appending between the look at the file's size and the
// cut loses its line.
//
// A read that a signal interrupts before it reads anything (EINTR) is made
// again; after a failure or an early end, bytes holds whatever did come.
//
// descriptor_holder owns a descriptor and closes it when it goes out of
// scope (a process that ends with _exit closes everything anyway); a holder
// made without one holds none; it moves but is never copied. Its close closes the descriptor at once and
// returns what close returns (0 when the holder holds none); the holder
// holds none afterwards. reset(fd) closes the one held and holds fd (-1:
// none).
#ifndef SUPPORT_FILE_H
#define SUPPORT_FILE_H

#include <stdint.h>
#include <unistd.h>

[[nodiscard]] int file_open_read(const char *path);
[[nodiscard]] int file_open_append(const char *path);
[[nodiscard]] int file_open_exclusive(const char *path);
[[nodiscard]] int seek_to(int fd, uint32_t position);
[[nodiscard]] int file_read(int fd, void *bytes, uint32_t n);
[[nodiscard]] int file_read_full(int fd, void *bytes, uint32_t n);
[[nodiscard]] int file_read_full_at(int fd, void *bytes, uint32_t n, uint32_t position);
[[nodiscard]] bool file_size_unlimited(void);
[[nodiscard]] int file_room_check(int fd, uint32_t length);
uint32_t file_append_mend(int fd, const char *bytes, uint32_t written);

class descriptor_holder {
 public:
  constexpr descriptor_holder() = default;
  explicit descriptor_holder(int fd) : fd_(fd) {}
  constexpr ~descriptor_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  constexpr descriptor_holder(descriptor_holder &&from) : fd_(from.fd_) { from.fd_ = -1; }
  descriptor_holder(const descriptor_holder &) = delete;
  descriptor_holder &operator=(const descriptor_holder &) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int close();
  // Holds fd (-1: none), closing the one held before.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif
