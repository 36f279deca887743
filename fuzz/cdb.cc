// Arbitrary bytes as a cdb file, searched by a mapped and an unmapped
// reader with fixed keys and keys taken from the bytes themselves. The two
// readers must give the same answers, the same search state and the same
// value bytes; any difference aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../checker/cdb.h"

namespace {

int file_fd = -1;

uint32_t get32(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void same(bool ok) {
  if (!ok) abort();
}

void compare_state(const cdb_reader &a, const cdb_reader &b) {
  same(a.probes == b.probes && a.key_hash == b.key_hash && a.slot_pos == b.slot_pos &&
       a.table_pos == b.table_pos && a.table_slots == b.table_slots);
}

void compare_read(cdb_reader *a, cdb_reader *b, uint32_t len, uint32_t pos) {
  if (len == 0) return;  // an empty read past the end is not a question of bytes
  if (len > 256) len = 256;
  char x[256], y[256];
  errno = 0;
  int rx = cdb_reader_read(a, x, len, pos);
  int ex = errno;
  errno = 0;
  int ry = cdb_reader_read(b, y, len, pos);
  same(rx == ry);
  if (rx == -1) same(ex == errno);
  if (rx == 0) same(memcmp(x, y, len) == 0);
}

void compare_search(cdb_reader *a, cdb_reader *b, const char *key, uint32_t keylen) {
  for (int step = 0; step < 8; ++step) {
    errno = 0;
    int rx = step == 0 ? cdb_reader_lookup(a, key, keylen) : cdb_reader_lookup_next(a, key, keylen);
    int ex = errno;
    errno = 0;
    int ry = step == 0 ? cdb_reader_lookup(b, key, keylen) : cdb_reader_lookup_next(b, key, keylen);
    same(rx == ry);
    if (rx == -1) same(ex == errno);
    compare_state(*a, *b);
    if (rx != 1) return;
    same(a->data_pos == b->data_pos && a->data_len == b->data_len);
    compare_read(a, b, a->data_len, a->data_pos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (file_fd == -1) file_fd = memfd_create("cdb", 0);
  if (file_fd == -1) abort();
  if (ftruncate(file_fd, 0) == -1 || pwrite(file_fd, data, size, 0) != static_cast<ssize_t>(size))
    abort();

  cdb_reader mapped, unmapped;
  cdb_reader_init(&mapped);
  cdb_reader_init(&unmapped);
  cdb_reader_attach(&mapped, file_fd);
  cdb_reader_attach_unmapped(&unmapped, file_fd);

  static const char *const fixed[] = {"", "192.0.2.7", "192.0.2.", "192.0.", "192.", "abc",
                                      "a key that is longer than thirty-two bytes, to compare"};
  for (const char *key : fixed) compare_search(&mapped, &unmapped, key, static_cast<uint32_t>(strlen(key)));

  // Keys of the records as a writer lays them out, from 2048 on.
  uint64_t pos = 2048;
  for (int n = 0; n < 6 && pos + 8 <= size; ++n) {
    uint32_t keylen = get32(data + pos), datalen = get32(data + pos + 4);
    if (pos + 8 + keylen > size) break;
    compare_search(&mapped, &unmapped, reinterpret_cast<const char *>(data + pos + 8), keylen);
    pos += 8 + static_cast<uint64_t>(keylen) + datalen;
  }
  // The last bytes as a key, and a read wherever the first bytes point.
  uint32_t tail = size < 12 ? static_cast<uint32_t>(size) : 12;
  compare_search(&mapped, &unmapped, reinterpret_cast<const char *>(data + size - tail), tail);
  if (size >= 8) compare_read(&mapped, &unmapped, get32(data + 4), get32(data));

  cdb_reader_release(&mapped);
  cdb_reader_release(&unmapped);
  return 0;
}
