#include "iobuf.h"

#include <errno.h>
#include <unistd.h>

#include "file.h"
#include "text.h"

int iobuf_read_op(int fd, char *bytes, uint32_t length) { return file_read(fd, bytes, length); }

int iobuf_write_op(int fd, char *bytes, uint32_t length) {
  return static_cast<int>(write(fd, bytes, length));
}

int iobuf_line_write_op(int fd, char *bytes, uint32_t length) {
  int w = iobuf_write_op(fd, bytes, length);
  if (w <= 0 || static_cast<uint32_t>(w) == length) return w;
  // The rest would go in a write of its own, after whatever another
  // process appends in between: only whole lines stay.
  uint32_t whole = file_append_mend(fd, bytes, static_cast<uint32_t>(w));
  if (whole > 0) return static_cast<int>(whole);
  errno = ENOSPC;
  return -1;
}

int iobuf_whole_write_op(int fd, char *bytes, uint32_t length) {
  if (file_room_check(fd, length) == -1) return -1;
  return iobuf_line_write_op(fd, bytes, length);
}

iobuf_op iobuf_append_op(void) {
  return file_size_unlimited() ? iobuf_line_write_op : iobuf_whole_write_op;
}

static char error_stream_memory[ERROR_STREAM_SIZE];
iobuf error_stream = {error_stream_memory, 0, ERROR_STREAM_SIZE, ERROR_STREAM_SIZE, 2,
                      iobuf_write_op};

void iobuf_init(iobuf *b, iobuf_op transfer, int fd, char *memory, uint32_t size) {
  b->buffer = memory;
  b->count = 0;
  b->size = size;
  b->start = size;
  b->fd = fd;
  b->transfer = transfer;
}

int write_all(int fd, iobuf_op transfer, const char *bytes, uint32_t length) {
  while (length > 0) {
    int w = transfer(fd, const_cast<char *>(bytes), length);
    if (w == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that takes nothing would repeat for ever: report it instead.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    bytes += w;
    length -= static_cast<uint32_t>(w);
  }
  return 0;
}

int iobuf_flush(iobuf *b) {
  uint32_t waiting = b->count;
  if (waiting == 0) return 0;
  b->count = 0;
  return write_all(b->fd, b->transfer, b->buffer, waiting);
}

int iobuf_put(iobuf *b, const char *bytes, uint32_t length) {
  if (length <= b->size - b->count) {
    bytes_copy(b->buffer + b->count, length, bytes);
    b->count += length;
    return 0;
  }
  if (iobuf_flush(b) == -1) return -1;
  if (length > b->size) {
    // Large data goes out from the caller's memory, in chunks.
    uint32_t chunk = b->size > 8192 ? b->size : 8192;
    while (length > b->size) {
      uint32_t w = chunk < length ? chunk : length;
      if (write_all(b->fd, b->transfer, bytes, w) == -1) return -1;
      bytes += w;
      length -= w;
      chunk = w;
    }
  }
  bytes_copy(b->buffer, length, bytes);
  b->count = length;
  return 0;
}

int iobuf_put_text(iobuf *b, const char *text) { return iobuf_put(b, text, text_length(text)); }

int iobuf_feed(iobuf *b) {
  if (b->count != 0) return static_cast<int>(b->count);
  int r = b->transfer(b->fd, b->buffer, b->size);
  if (r <= 0) return r;
  uint32_t got = static_cast<uint32_t>(r);
  b->count = got;
  b->start = b->size - got;
  if (got != b->size) bytes_copy(b->buffer + b->start, got, b->buffer);
  return r;
}

char *iobuf_peek(iobuf *b) { return b->buffer + b->start; }

void iobuf_skip(iobuf *b, uint32_t n) {
  b->count -= n;
  b->start += n;
}
