// Arbitrary bytes as a received DNS message: the readers from several
// positions, and the tests of whether a reply answers a fixed question.
// Readers must stay inside the message, stay put when they fail, and leave
// names well formed; anything else aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "../resolver/message.h"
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
  const message_reader start = message_reader_at(message_bytes(data, size), position);
  check(start.position <= size && (position > size || start.position == position));
  message_reader skipped = start;
  if (message_skip_name(&skipped))
    check(skipped.position > start.position && skipped.position <= size);
  else
    check(skipped.position == start.position && errno == EPROTO);
  wire_name name;
  message_reader after = start;
  bool read = message_read_name(&after, &name);
  if (!read) {
    check(name.get() == nullptr);
    check(errno == EPROTO);
    check(after.position == start.position);
  } else {
    check(after.position <= size && after.position > start.position);
    check_name(name.get());
    unsigned char fixed[WIRE_NAME_MAX];
    message_reader again = start;
    check(message_read_name_fixed(&again, fixed) && again.position == after.position);
    check(wire_name_equal(name.get(), fixed) == 1);
    again = start;
    check(message_name_equal(&again, name.get()) && again.position == after.position);
  }
  // The one-pass comparison says what reading and comparing say.
  static const unsigned char names[][12] = {{1, 'a', 4, 't', 'e', 's', 't', 0},
                                            {1, 'A', 4, 'T', 'e', 'S', 't', 0},
                                            {0}};
  for (const unsigned char *other : names) {
    message_reader compared = start;
    bool same = read && wire_name_equal(name.get(), other);
    check(message_name_equal(&compared, other) == same);
    check(compared.position == (same ? after.position : start.position));
  }
  unsigned char out[16];
  uint32_t count = position % 17;
  message_reader copied = start;
  if (message_copy_bytes(&copied, out, count))
    check(count <= size - start.position && copied.position == start.position + count);
  else
    check(count > size - start.position && copied.position == start.position);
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
  int unrelated = reply_unrelated(query, message_bytes(data, n));
  int truncated = reply_truncated(message_bytes(data, n));
  int failed = reply_error_code(message_bytes(data, n));
  if (n < 12) check(unrelated && truncated && failed);
  // Only a response to a standard query with our id and question answers.
  if (!unrelated)
    check(n >= 24 && data[0] == 0x12 && data[1] == 0x34 && (data[2] & 0x80) != 0 &&
          (data[2] & 0x78) == 0 && data[5] == 1);
  return 0;
}
