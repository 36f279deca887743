#include "file.h"

#include <fcntl.h>
#include <unistd.h>

int file_open_read(const char *path) { return open(path, O_RDONLY | O_NONBLOCK); }

int file_open_append(const char *path) {
  return open(path, O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT, 0600);
}

int file_open_exclusive(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

int seek_to(int fd, uint32_t position) {
  return lseek(fd, static_cast<off_t>(position), SEEK_SET) == -1 ? -1 : 0;
}

descriptor_holder::~descriptor_holder() {
  if (fd_ >= 0) close(fd_);
}
