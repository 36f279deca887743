// Buffered I/O over caller-owned memory.
//
// The memory is buffer[0, size). A writer keeps buffer[0, count) waiting.
// A reader keeps its unread bytes at buffer[start, start + count), flush
// against the end of the memory (start + count == size); an empty reader
// has count 0.
//
//   iobuf_init      set up a writer or a reader
//   iobuf_flush     0 when every waiting byte is written, -1 with errno;
//                   the waiting bytes are dropped either way
//   iobuf_put       0, or -1 with errno; large data bypasses the buffer
//   iobuf_put_text  iobuf_put of a NUL-terminated text
//   iobuf_feed      unread bytes (> 0), 0 at end of input, -1 with errno;
//                   one transfer when the reader is empty
//   iobuf_peek      address of the first unread byte
//   iobuf_skip      consume n unread bytes (n <= count)
//   write_all       write every byte through op, repeating on EINTR
//   iobuf_line_write_op  write lines to a file opened for appending, each
//                   whole or not at all: a write cut short (a full disk, a
//                   quota) keeps its whole lines and takes back the part
//                   of a line after them (file_append_mend); the bytes
//                   that stay, or -1 with ENOSPC when none does (the
//                   system tells no cause of a short write)
//   iobuf_whole_write_op  iobuf_line_write_op, unless the bytes would pass
//                   RLIMIT_FSIZE (file_room_check): then nothing, and -1
//                   with EFBIG
//   iobuf_append_op the transfer for a writer of lines to a file opened for
//                   appending, so that each line lands whole or not at
//                   all: iobuf_line_write_op when file sizes are
//                   unlimited, else iobuf_whole_write_op (which asks the
//                   limit again at each write)
//
// error_stream is each program's one writer on descriptor 2 (256 bytes).
//
// iobuf_put, iobuf_put_text and iobuf_flush are not [[nodiscard]]: most
// writes go to descriptor 2 or to the activity log, where a failure has
// nowhere to be reported and costs only the line; a writer whose every byte
// counts (the quarantine copy) checks each result.
#ifndef SUPPORT_IOBUF_H
#define SUPPORT_IOBUF_H

#include <stdint.h>

// Transfer operation, shaped like read and write. iobuf_read_op is
// file_read (a read that a signal interrupts is made again); write_all
// makes an interrupted write again itself.
typedef int (*iobuf_op)(int fd, char *bytes, uint32_t length);

struct iobuf {
  char *buffer;
  uint32_t count;
  uint32_t size;   // the memory's length
  uint32_t start;  // a reader's first unread byte
  int fd;
  iobuf_op transfer;
};

enum { IOBUF_SIZE = 1024, ERROR_STREAM_SIZE = 256 };

extern iobuf error_stream;

int iobuf_read_op(int fd, char *bytes, uint32_t length);
int iobuf_write_op(int fd, char *bytes, uint32_t length);
int iobuf_line_write_op(int fd, char *bytes, uint32_t length);
int iobuf_whole_write_op(int fd, char *bytes, uint32_t length);
[[nodiscard]] iobuf_op iobuf_append_op(void);

void iobuf_init(iobuf *b, iobuf_op transfer, int fd, char *memory, uint32_t size);
int iobuf_flush(iobuf *b);
int iobuf_put(iobuf *b, const char *bytes, uint32_t length);
int iobuf_put_text(iobuf *b, const char *text);
[[nodiscard]] int iobuf_feed(iobuf *b);
char *iobuf_peek(iobuf *b);
void iobuf_skip(iobuf *b, uint32_t n);
[[nodiscard]] int write_all(int fd, iobuf_op transfer, const char *bytes, uint32_t length);

#endif
