#include "cdb.h"

#include <errno.h>
#include <unistd.h>

#include "../support/file.h"
#include "../support/number.h"
#include "../support/text.h"

// Positions are 32-bit: no byte of a valid file lies at 2^32 or beyond.
static const uint64_t POSITION_LIMIT = static_cast<uint64_t>(1) << 32;

static const uint32_t KEY_PIECE = 32;

void cdb_reader_init(cdb_reader *r) {
  r->fd = -1;
  r->probes = 0;
  r->key_hash = 0;
  r->slot_pos = 0;
  r->table_pos = 0;
  r->table_slots = 0;
  r->data_pos = 0;
  r->data_len = 0;
}

void cdb_reader_attach(cdb_reader *r, int fd) {
  r->probes = 0;
  r->fd = fd;
}

void cdb_reader_release(cdb_reader *r) {
  r->probes = 0;
  r->fd = -1;
}

// cdb_reader_read; the reader's own reads call it here, where the compiler
// can fold it into them.
static int read_at(cdb_reader *r, span<char> buf, uint32_t pos) {
  // A range that ends past 2^32 lies outside any file the format can
  // describe.
  if (static_cast<uint64_t>(pos) + buf.length > POSITION_LIMIT) {
    errno = EPROTO;
    return -1;
  }
  // The end of the file before buf is full (it may have shrunk since the
  // last read) is a position outside it.
  int got = file_read_full_at(r->fd, buf.data, buf.length, pos);
  if (got == 1) errno = EPROTO;
  return got == 0 ? 0 : -1;
}

int cdb_reader_read(cdb_reader *r, span<char> buf, uint32_t pos) { return read_at(r, buf, pos); }

uint32_t cdb_key_hash(byte_range key) {
  uint32_t h = 5381;
  for (char c : key) h = (h * 33) ^ static_cast<unsigned char>(c);
  return h;
}

// Reads two little-endian numbers at pos.
static int read_pair(cdb_reader *r, uint32_t pos, uint32_t *first, uint32_t *second) {
  unsigned char pair[8];
  if (read_at(r, span<char>(reinterpret_cast<char *>(pair), sizeof pair), pos) == -1)
    return -1;
  u32_unpack_little(pair, first);
  u32_unpack_little(pair + 4, second);
  return 0;
}

// 1 when the bytes at pos equal key, 0 when they differ, -1 on error. The
// caller has made sure that pos + key.length is below 2^32.
static int key_matches(cdb_reader *r, uint32_t pos, byte_range key) {
  char piece[KEY_PIECE];
  for (uint32_t done = 0; done < key.length;) {
    span<char> got = span<char>(piece, KEY_PIECE).first(key.length - done);
    if (read_at(r, got, pos + done) == -1) return -1;
    if (bytes_compare(got.data, got.length, key.data + done) != 0) return 0;
    done += got.length;
  }
  return 1;
}

// Starts a search: the key's table and the slot to probe first.
// 1 when there are slots to probe, 0 when the table is empty, -1 on error.
static int search_start(cdb_reader *r, byte_range key) {
  uint32_t h = cdb_key_hash(key);
  if (read_pair(r, (h & 255) * 8, &r->table_pos, &r->table_slots) == -1) return -1;
  if (r->table_slots == 0) return 0;
  // A table must end within 32-bit positions, or probing would wrap.
  if (static_cast<uint64_t>(r->table_pos) + static_cast<uint64_t>(r->table_slots) * 8 >
      POSITION_LIMIT) {
    errno = EPROTO;
    return -1;
  }
  r->key_hash = h;
  r->slot_pos = r->table_pos + ((h >> 8) % r->table_slots) * 8;
  return 1;
}

// Moves slot_pos to the next slot of the ring.
static void search_advance(cdb_reader *r) {
  uint64_t next = static_cast<uint64_t>(r->slot_pos) + 8;
  uint64_t end = static_cast<uint64_t>(r->table_pos) + static_cast<uint64_t>(r->table_slots) * 8;
  r->slot_pos = next >= end ? r->table_pos : static_cast<uint32_t>(next);
}

int cdb_reader_lookup_next(cdb_reader *r, byte_range key) {
  if (r->probes == 0) {
    int started = search_start(r, key);
    if (started != 1) return started;
  }
  while (r->probes < r->table_slots) {
    uint32_t slot_hash, record_pos;
    if (read_pair(r, r->slot_pos, &slot_hash, &record_pos) == -1) return -1;
    if (record_pos == 0) return 0;  // an empty slot ends the search
    ++r->probes;
    search_advance(r);
    if (slot_hash != r->key_hash) continue;
    uint32_t record_keylen, record_datalen;
    if (read_pair(r, record_pos, &record_keylen, &record_datalen) == -1) return -1;
    if (record_keylen != key.length) continue;
    // The key follows the 8-byte head, the value the key; the value's
    // position must itself be a 32-bit position.
    uint64_t key_pos = static_cast<uint64_t>(record_pos) + 8;
    uint64_t data_pos = key_pos + key.length;
    if (data_pos >= POSITION_LIMIT) {
      errno = EPROTO;
      return -1;
    }
    int same = key_matches(r, static_cast<uint32_t>(key_pos), key);
    if (same == -1) return -1;
    if (same == 0) continue;
    r->data_pos = static_cast<uint32_t>(data_pos);
    r->data_len = record_datalen;
    return 1;
  }
  return 0;
}

int cdb_reader_lookup(cdb_reader *r, byte_range key) {
  r->probes = 0;
  return cdb_reader_lookup_next(r, key);
}
