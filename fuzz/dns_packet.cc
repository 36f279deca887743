// Arbitrary bytes as a received DNS message: the name readers from several
// positions, and the tests of whether a reply answers a fixed
// question. Results must stay inside the message and names well formed;
// anything else aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "../resolver/name.h"
#include "../resolver/reply.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// A wire name as the readers must leave it: labels 1..63, a zero byte, at
// most 255 bytes.
void check_name(const unsigned char *name) {
  uint32_t at = 0;
  while (name[at] != 0) {
    check(name[at] <= 63);
    at += name[at] + 1u;
    check(at < 255);
  }
  check(wire_name_length(name) == at + 1);
}

void read_at(const uint8_t *data, uint32_t size, uint32_t position) {
  uint32_t skipped = message_skip_name(data, size, position);
  check(skipped <= size + 1);
  wire_name name = nullptr;
  uint32_t next = message_read_name(data, size, position, &name);
  if (next == 0) {
    check(name == nullptr);
    check(errno == EPROTO);
  } else {
    check(next <= size && next > position);
    check_name(name);
    unsigned char fixed[WIRE_NAME_MAX];
    check(message_read_name_fixed(data, size, position, fixed) == next);
    check(wire_name_equal(name, fixed) == 1);
    check(message_name_equal(data, size, position, name) == next);
  }
  // The one-pass comparison says what reading and comparing say.
  static const unsigned char names[][12] = {{1, 'a', 4, 't', 'e', 's', 't', 0},
                                            {1, 'A', 4, 'T', 'e', 'S', 't', 0},
                                            {0}};
  for (const unsigned char *other : names) {
    uint32_t one_pass = message_name_equal(data, size, position, other);
    bool same = next != 0 && wire_name_equal(name, other);
    check(one_pass == (same ? next : 0));
  }
  wire_name_free(&name);
  unsigned char out[16];
  uint32_t count = position % 17;
  uint32_t copied = message_copy_bytes(data, size, position, out, count);
  if (count == 0) {
    check(copied == position);
  } else {
    check(copied == 0 ? position + count > size : copied == position + count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  uint32_t n = static_cast<uint32_t>(size);
  const uint32_t fixed_positions[] = {0, 12, n ? n - 1 : 0, n, n + 1};
  for (uint32_t p : fixed_positions) read_at(data, n, p);
  if (n >= 2) read_at(data, n, (data[0] * 256u + data[1]) % (n + 2));

  // Replies judged against the question "a.test" of type A with id 0x1234.
  static const unsigned char query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                        1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  int unrelated = reply_unrelated(query, data, n);
  int truncated = reply_truncated(data, n);
  int failed = reply_error_code(data, n);
  if (n < 12) check(unrelated && truncated && failed);
  // Only a response to a standard query with our id and question answers.
  if (!unrelated)
    check(n >= 24 && data[0] == 0x12 && data[1] == 0x34 && (data[2] & 0x80) != 0 &&
          (data[2] & 0x78) == 0 && data[5] == 1);
  return 0;
}
