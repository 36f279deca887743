// Arbitrary bytes as a cdb file, searched by the reader with fixed keys and
// keys taken from the bytes themselves, and checked against a plain search
// over the same bytes in memory: the same answers, the same search state,
// the same value bytes, and EPROTO for everything outside the bytes. Any
// difference aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../checker/cdb.h"

namespace {

int file_fd = -1;

void same(bool ok) {
  if (!ok) abort();
}

// The file as the reader should see it.
struct memory_file {
  const uint8_t *data;
  uint64_t size;
};

bool inside(const memory_file &f, uint64_t pos, uint64_t len) {
  return pos <= f.size && f.size - pos >= len;
}

uint32_t get32(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A search over the bytes, slot by slot as the format lays them out, with
// the reader's state: it lives as long as the reader and changes where the
// reader's does.
struct model_search {
  uint32_t probes = 0, key_hash = 0, slot_pos = 0, table_pos = 0, table_slots = 0;
  uint32_t data_pos = 0, data_len = 0;

  // 1 found, 0 not found, -1 for a read outside the bytes.
  int next(const memory_file &f, const char *key, uint32_t keylen) {
    if (probes == 0) {
      uint32_t h = cdb_key_hash(byte_range(key, keylen));
      uint64_t pair = static_cast<uint64_t>(h & 255) * 8;
      if (!inside(f, pair, 8)) return -1;
      table_pos = get32(f.data + pair);
      table_slots = get32(f.data + pair + 4);
      if (table_slots == 0) return 0;
      if (table_end() > (uint64_t{1} << 32)) return -1;
      key_hash = h;
      slot_pos = table_pos + ((h >> 8) % table_slots) * 8;
    }
    while (probes < table_slots) {
      if (!inside(f, slot_pos, 8)) return -1;
      uint32_t slot_hash = get32(f.data + slot_pos), record = get32(f.data + slot_pos + 4);
      if (record == 0) return 0;
      ++probes;
      slot_pos = slot_pos + uint64_t{8} == table_end() ? table_pos : slot_pos + 8;
      if (slot_hash != key_hash) continue;
      if (!inside(f, record, 8)) return -1;
      if (get32(f.data + record) != keylen) continue;
      uint64_t at = static_cast<uint64_t>(record) + 8;
      if (at + keylen >= (uint64_t{1} << 32)) return -1;
      // The reader compares 32-byte pieces: a difference in a piece that
      // lies inside the bytes ends the comparison before a later piece
      // can fall outside them.
      bool differs = false;
      for (uint32_t done = 0; done < keylen && !differs; done += 32) {
        uint32_t n = keylen - done < 32 ? keylen - done : 32;
        if (!inside(f, at + done, n)) return -1;
        differs = memcmp(f.data + at + done, key + done, n) != 0;
      }
      if (differs) continue;
      data_pos = static_cast<uint32_t>(at + keylen);
      data_len = get32(f.data + record + 4);
      return 1;
    }
    return 0;
  }

  uint64_t table_end() const {
    return static_cast<uint64_t>(table_pos) + static_cast<uint64_t>(table_slots) * 8;
  }
};

void compare_read(const memory_file &f, cdb_reader *r, uint32_t len, uint32_t pos) {
  if (len > 256) len = 256;
  char got[256];
  errno = 0;
  int result = cdb_reader_read(r, span<char>(got, len), pos);
  if (len == 0) {
    same(result == 0);
  } else if (inside(f, pos, len)) {
    same(result == 0 && memcmp(got, f.data + pos, len) == 0);
  } else {
    same(result == -1 && errno == EPROTO);
  }
}

void compare_search(const memory_file &f, cdb_reader *r, model_search &m, const char *key,
                    uint32_t keylen) {
  for (int step = 0; step < 8; ++step) {
    errno = 0;
    const byte_range k(key, keylen);
    int got = step == 0 ? cdb_reader_lookup(r, k) : cdb_reader_lookup_next(r, k);
    if (step == 0) m.probes = 0;
    int want = m.next(f, key, keylen);
    same(got == want);
    if (got == -1) same(errno == EPROTO);
    same(r->probes == m.probes && r->key_hash == m.key_hash && r->slot_pos == m.slot_pos &&
         r->table_pos == m.table_pos && r->table_slots == m.table_slots &&
         r->data_pos == m.data_pos && r->data_len == m.data_len);
    if (got != 1) return;
    compare_read(f, r, r->data_len, r->data_pos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (file_fd == -1) file_fd = memfd_create("cdb", 0);
  if (file_fd == -1) abort();
  if (ftruncate(file_fd, 0) == -1 ||
      (size > 0 && pwrite(file_fd, data, size, 0) != static_cast<ssize_t>(size)))
    abort();
  memory_file f = {data, size};

  cdb_reader r;
  cdb_reader_init(&r);
  cdb_reader_attach(&r, file_fd);
  model_search m;

  static const char *const fixed[] = {"", "192.0.2.7", "192.0.2.", "192.0.", "192.", "abc",
                                      "a key that is longer than thirty-two bytes, to compare"};
  for (const char *key : fixed) compare_search(f, &r, m, key, static_cast<uint32_t>(strlen(key)));

  // Keys of the records as a writer lays them out, from 2048 on.
  uint64_t pos = 2048;
  for (int n = 0; n < 6 && pos + 8 <= size; ++n) {
    uint32_t keylen = get32(data + pos), datalen = get32(data + pos + 4);
    if (pos + 8 + keylen > size) break;
    compare_search(f, &r, m, reinterpret_cast<const char *>(data + pos + 8), keylen);
    pos += 8 + static_cast<uint64_t>(keylen) + datalen;
  }
  // The last bytes as a key, and reads wherever the first bytes point.
  uint32_t tail = size < 12 ? static_cast<uint32_t>(size) : 12;
  compare_search(f, &r, m, reinterpret_cast<const char *>(data + size - tail), tail);
  if (size >= 8) compare_read(f, &r, get32(data + 4), get32(data));
  if (size >= 16) compare_read(f, &r, get32(data + 12) & 255, get32(data + 8));

  cdb_reader_release(&r);
  return 0;
}
