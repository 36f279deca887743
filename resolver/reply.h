// Whether a message that came back answers the question asked.
//
//   reply_unrelated    1 when the message is no answer to the query: no
//                      header, not a response (QR clear), not a standard
//                      query (opcode other than 0), another id, not exactly
//                      one question, or another name (letter case aside),
//                      type or class; else 0. errno is left alone
//   reply_truncated    1 when the TC bit is set (or there is no header)
//   reply_error_code   1 for an RCODE other than 0 and 3 (1 also without a
//                      header); 0 for an answer
//
// query is the message as sent: the 12-byte header, then the question.
#ifndef RESOLVER_REPLY_H
#define RESOLVER_REPLY_H

#include <stdint.h>

#include "message.h"

enum { DNS_HEADER_SIZE = 12, RCODE_NO_SUCH_NAME = 3 };

[[nodiscard]] int reply_unrelated(const unsigned char *query, message_bytes message);
[[nodiscard]] int reply_truncated(message_bytes message);
[[nodiscard]] int reply_error_code(message_bytes message);

#endif
