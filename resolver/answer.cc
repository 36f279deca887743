#include "answer.h"

#include <errno.h>

#include "message.h"
#include "random.h"
#include "reply.h"

enum : uint16_t { TYPE_A = 1, TYPE_CNAME = 5, TYPE_TXT = 16, CLASS_IN = 1 };

// One answer record's header, with the positions of its owner and data.
struct record_header {
  uint16_t type;
  uint16_t klass;
  uint16_t data_length;
  uint32_t owner;
  uint32_t data;
};

// The names an answer's records may be owned by: the question name, then
// the targets of CNAME records owned by a name already here. Each name is
// kept with the position it was read from, so that an owner compressed to
// a pointer at that position is known without reading it; the question
// name itself is read only when an owner has to be compared in full.
struct answer_chain {
  unsigned char name[ANSWER_CHAIN_MAX][WIRE_NAME_MAX];
  uint32_t at[ANSWER_CHAIN_MAX];
  uint32_t count;
  int question_read;
};

// 0 with the question name in the chain's first slot, or -1.
static int chain_question_read(answer_chain *c, message_bytes message) {
  if (c->question_read) return 0;
  message_reader question = message_reader_at(message, c->at[0]);
  if (!message_read_name_fixed(&question, c->name[0])) return -1;
  c->question_read = 1;
  return 0;
}

// The next answer record: true with its header in r and the reader past
// its data, or false when it cannot be read. Data that runs past the end
// leaves the reader there: the next record's read fails, not this one.
static bool answer_next(message_reader *records, record_header *r) {
  r->owner = records->position;
  if (!message_skip_name(records) || !message_read_u16(records, &r->type) ||
      !message_read_u16(records, &r->klass) || !message_skip(records, 4) ||  // TTL
      !message_read_u16(records, &r->data_length))
    return false;
  r->data = records->position;
  uint32_t left = message_left(*records);
  records->position += r->data_length < left ? r->data_length : left;
  return true;
}

// 1 when the name at position is in the chain, 0 when not, -1 when it
// cannot be read. The name's first byte lies inside: it was skipped.
static int chain_holds(answer_chain *c, message_bytes message, uint32_t position) {
  if (message[position] >= 192 && message.length - position >= 2) {
    uint32_t target = (message[position] - 192u) * 256 + message[position + 1];
    for (uint32_t i = 0; i < c->count; ++i)
      if (c->at[i] == target) return 1;
  }
  unsigned char name[WIRE_NAME_MAX];
  message_reader owner = message_reader_at(message, position);
  if (!message_read_name_fixed(&owner, name)) return -1;
  if (chain_question_read(c, message) == -1) return -1;
  for (uint32_t i = 0; i < c->count; ++i)
    if (wire_name_equal(name, c->name[i])) return 1;
  return 0;
}

// Adds the target of a CNAME record whose owner is in the chain: 1 when the
// chain grew, 0 when not, -1 when the target cannot be read.
static int chain_extend(answer_chain *c, message_bytes message, const record_header *r) {
  if (c->count == ANSWER_CHAIN_MAX) return 0;
  if (chain_question_read(c, message) == -1) return -1;
  unsigned char *name = c->name[c->count];
  message_reader target = message_reader_at(message, r->data);
  if (!message_read_name_fixed(&target, name)) return -1;
  for (uint32_t i = 0; i < c->count; ++i)
    if (wire_name_equal(name, c->name[i])) return 0;
  c->at[c->count++] = r->data;
  return 1;
}

static char text_byte(unsigned char c) {
  if (c < 32 || c >= 127) return '?';
  return static_cast<char>(c);
}

// The character-strings of one TXT record's data, joined.
static int txt_data_append(dynstr *result, message_bytes data) {
  uint32_t open = 0;
  for (unsigned char c : data) {
    if (open == 0) {
      open = c;
      continue;
    }
    if (!dynstr_append_byte(result, text_byte(c))) return -1;
    --open;
  }
  return 0;
}

// A record of the wanted type whose owner is in the chain goes into the
// result: its data is checked before its owner, so that a malformed record
// fails the answer whoever owns it.
static int record_take(dynstr *result, message_bytes message, const record_header *r,
                       int owned) {
  if (r->type == TYPE_A) {
    if (r->data_length != 4) return 0;
    unsigned char address[4];
    message_reader data = message_reader_at(message, r->data);
    if (!message_copy_bytes(&data, address, 4)) return -1;
    if (owned && !dynstr_append_bytes(result, reinterpret_cast<char *>(address), 4)) return -1;
    return 0;
  }
  message_bytes data = message.from(r->data).first(r->data_length);
  if (data.length != r->data_length) {  // the data runs past the end
    errno = EPROTO;
    return -1;
  }
  return owned ? txt_data_append(result, data) : 0;
}

// One walk over the answer records. *grew tells whether a CNAME added a
// name to the chain, *missed whether a record that matters had an owner
// outside the chain (it may belong to a name added later).
static int answers_walk(dynstr *result, message_reader records, uint32_t count, uint16_t wanted,
                        answer_chain *chain, int *grew, int *missed) {
  for (uint32_t i = 0; i < count; ++i) {
    record_header r;
    if (!answer_next(&records, &r)) return -1;
    if (r.klass != CLASS_IN || (r.type != wanted && r.type != TYPE_CNAME)) continue;
    if (r.type == wanted && wanted == TYPE_A && r.data_length != 4) continue;
    int owned = chain_holds(chain, records.message, r.owner);
    if (owned == -1) return -1;
    if (!owned) *missed = 1;
    if (r.type == wanted) {
      if (record_take(result, records.message, &r, owned) == -1) return -1;
    } else if (owned) {
      int added = chain_extend(chain, records.message, &r);
      if (added == -1) return -1;
      if (added) *grew = 1;
    }
  }
  return 0;
}

static int answers_parse(dynstr *result, message_bytes message, uint16_t wanted) {
  if (!dynstr_copy_bytes(result, "", 0)) return -1;
  message_reader r = message_reader_at(message, 0);
  unsigned char header[DNS_HEADER_SIZE];
  if (!message_copy_bytes(&r, header, DNS_HEADER_SIZE)) return -1;
  // No such name: nothing the answer carries belongs to the question.
  if ((header[3] & 0x0f) == RCODE_NO_SUCH_NAME) return 0;
  uint32_t count = static_cast<uint32_t>(header[6]) * 256 + header[7];
  if (!message_skip_name(&r)) return -1;
  if (count == 0) return 0;
  if (!message_skip(&r, 4)) return -1;  // type and class
  answer_chain chain;
  chain.at[0] = DNS_HEADER_SIZE;
  chain.count = 1;
  chain.question_read = 0;
  // Records are taken in answer order; only when the chain grew after a
  // record outside it was passed over is the answer walked again.
  for (;;) {
    int grew = 0, missed = 0;
    if (answers_walk(result, r, count, wanted, &chain, &grew, &missed) == -1) return -1;
    if (!grew || !missed) return 0;
    result->length = 0;
  }
}

int a_answers_parse(dynstr *result, message_bytes message) {
  if (answers_parse(result, message, TYPE_A) == -1) return -1;
  address_shuffle(reinterpret_cast<unsigned char *>(result->data), result->length);
  return 0;
}

int txt_answers_parse(dynstr *result, message_bytes message) {
  return answers_parse(result, message, TYPE_TXT);
}

int address_literal(dynstr *result, const char *name, uint32_t length) {
  if (!dynstr_copy_bytes(result, "", 0)) return -1;
  unsigned char number = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    char c = i < length ? name[i] : '.';
    if (c == '[' || c == ']') continue;
    if (c >= '0' && c <= '9') {
      number = static_cast<unsigned char>(number * 10 + (c - '0'));
      continue;
    }
    if (c != '.') return 0;
    if (!dynstr_append_byte(result, static_cast<char>(number))) return -1;
    number = 0;
  }
  result->length -= result->length % 4;
  return 1;
}
