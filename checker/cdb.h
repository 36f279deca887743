// Reader of cdb files (the constant database format). Every read goes to the
// descriptor with pread, so a file cut short or rewritten while it is read
// gives wrong bytes or a short read, never a signal. Writes and prints
// nothing; errors come back as -1 with errno (EPROTO for a position or
// length outside the file, or a range that would end past 2^32).
//
//   cdb_reader_init          a reader with no descriptor and no search
//   cdb_reader_attach        records fd (not owned) and ends any search
//   cdb_reader_release       forgets the descriptor; it stays open
//   cdb_reader_read          0 with buf filled from the bytes at pos, or -1
//   cdb_reader_lookup        starts a search: 1 found, 0 not found, -1 error
//   cdb_reader_lookup_next   the next record of the key, same results; after
//                            1, data_pos and data_len describe the value
//   cdb_key_hash             the format's hash of a key
#ifndef CHECKER_CDB_H
#define CHECKER_CDB_H

#include <stdint.h>

#include "../support/range.h"

struct cdb_reader {
  int fd;
  uint32_t probes;
  uint32_t key_hash;
  uint32_t slot_pos;
  uint32_t table_pos;
  uint32_t table_slots;
  uint32_t data_pos;
  uint32_t data_len;
};

void cdb_reader_init(cdb_reader *r);
void cdb_reader_attach(cdb_reader *r, int fd);
void cdb_reader_release(cdb_reader *r);
[[nodiscard]] int cdb_reader_read(cdb_reader *r, span<char> buf, uint32_t pos);
[[nodiscard]] int cdb_reader_lookup(cdb_reader *r, byte_range key);
[[nodiscard]] int cdb_reader_lookup_next(cdb_reader *r, byte_range key);
[[nodiscard]] uint32_t cdb_key_hash(byte_range key);

#endif
