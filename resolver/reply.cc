#include "reply.h"

#include <errno.h>

enum : unsigned char { FLAG_RESPONSE = 0x80, OPCODE_MASK = 0x78, FLAG_TRUNCATED = 0x02 };

int reply_unrelated(const unsigned char *query, message_bytes message) {
  int saved = errno;  // a reply that is not ours teaches nothing
  unsigned char header[DNS_HEADER_SIZE];
  unsigned char type_class[4];
  const unsigned char *question = query + DNS_HEADER_SIZE;
  const unsigned char *type = question + wire_name_length(question);
  int unrelated = 1;
  message_reader r = message_reader_at(message, 0);
  // Only a response to a standard query answers: an echo of the query, or
  // another opcode's message, carries nothing to take.
  if (message_copy_bytes(&r, header, DNS_HEADER_SIZE) && (header[2] & FLAG_RESPONSE) != 0 &&
      (header[2] & OPCODE_MASK) == 0 && header[0] == query[0] && header[1] == query[1] &&
      header[4] == 0 && header[5] == 1 && message_name_equal(&r, question) &&
      message_copy_bytes(&r, type_class, 4) && type_class[0] == type[0] &&
      type_class[1] == type[1] && type_class[2] == 0 && type_class[3] == 1)
    unrelated = 0;
  errno = saved;
  return unrelated;
}

// 1 with the header copied out, 0 when the message is shorter.
static int header_read(message_bytes message, unsigned char *header) {
  message_reader r = message_reader_at(message, 0);
  return message_copy_bytes(&r, header, DNS_HEADER_SIZE) ? 1 : 0;
}

int reply_truncated(message_bytes message) {
  unsigned char header[DNS_HEADER_SIZE];
  if (!header_read(message, header)) return 1;
  return (header[2] & FLAG_TRUNCATED) != 0;
}

int reply_error_code(message_bytes message) {
  unsigned char header[DNS_HEADER_SIZE];
  if (!header_read(message, header)) return 1;
  unsigned char rcode = header[3] & 0x0f;
  return rcode != 0 && rcode != RCODE_NO_SUCH_NAME;  // "no such name" is an answer too
}
