// The few ways files are opened. Each returns what open or lseek returns:
// a descriptor, or -1 with errno set.
//
//   file_open_read       O_RDONLY | O_NONBLOCK
//   file_open_append     O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT, mode 0600
//   file_open_exclusive  O_WRONLY | O_CREAT | O_EXCL, mode 0644, blocking
//   seek_to              lseek from the start; 0, or -1 on failure
//
// descriptor_holder owns a descriptor and closes it when it goes out of
// scope (a process that ends with _exit closes everything anyway).
#ifndef SUPPORT_FILE_H
#define SUPPORT_FILE_H

#include <stdint.h>

int file_open_read(const char *path);
int file_open_append(const char *path);
int file_open_exclusive(const char *path);
int seek_to(int fd, uint32_t position);

class descriptor_holder {
 public:
  explicit descriptor_holder(int fd) : fd_(fd) {}
  ~descriptor_holder();
  descriptor_holder(const descriptor_holder &) = delete;
  descriptor_holder &operator=(const descriptor_holder &) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_;
};

#endif
