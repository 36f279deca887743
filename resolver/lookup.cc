#include "lookup.h"

#include <errno.h>

#include "../support/number.h"
#include "name.h"
#include "random.h"
#include "transport.h"

enum { HEADER_SIZE = 12, RECORD_HEADER_SIZE = 10 };

static const unsigned char TYPE_A[2] = {0, 1};
static const unsigned char TYPE_TXT[2] = {0, 16};

// The question names, kept until the next lookup after a failure.
static wire_name address_name;
static wire_name text_name;

// One answer record's header, with the position of its data.
struct record_header {
  uint16_t type;
  uint16_t klass;
  uint16_t data_length;
  uint32_t data;
};

static uint32_t answer_count(const unsigned char *header) {
  return static_cast<uint32_t>(header[6]) * 256 + header[7];
}

static uint32_t record_read(const unsigned char *message, uint32_t length, uint32_t position,
                            record_header *r) {
  position = message_skip_name(message, length, position);
  if (position == 0) return 0;
  unsigned char bytes[RECORD_HEADER_SIZE];
  position = message_copy_bytes(message, length, position, bytes, RECORD_HEADER_SIZE);
  if (position == 0) return 0;
  u16_unpack_big(bytes, &r->type);
  u16_unpack_big(bytes + 2, &r->klass);
  u16_unpack_big(bytes + 8, &r->data_length);
  r->data = position;
  return position;
}

// The next answer record: 1 with its header in r and *position moved past
// its data (which may lie past the message: the next read then fails), or
// 0 when it cannot be read.
static int answer_next(const unsigned char *message, uint32_t length, uint32_t *position,
                       record_header *r) {
  if (record_read(message, length, *position, r) == 0) return 0;
  if (r->data > UINT32_MAX - r->data_length) {
    errno = EPROTO;
    return 0;
  }
  *position = r->data + r->data_length;
  return 1;
}

// The position of the first answer record, or 0.
static uint32_t question_skip(const unsigned char *message, uint32_t length, uint32_t *count) {
  unsigned char header[HEADER_SIZE];
  if (message_copy_bytes(message, length, 0, header, HEADER_SIZE) == 0) return 0;
  *count = answer_count(header);
  uint32_t position = message_skip_name(message, length, HEADER_SIZE);
  if (position == 0) return 0;
  if (position > UINT32_MAX - 4) {
    errno = EPROTO;
    return 0;
  }
  return position + 4;  // type and class
}

int a_answers_parse(dynstr *result, const unsigned char *message, uint32_t length) {
  if (!dynstr_copy_bytes(result, "", 0)) return -1;
  uint32_t count = 0;
  uint32_t position = question_skip(message, length, &count);
  if (position == 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    record_header r;
    if (!answer_next(message, length, &position, &r)) return -1;
    // CNAME and everything else but an IPv4 address is passed over.
    if (r.type == 1 && r.klass == 1 && r.data_length == 4) {
      unsigned char address[4];
      if (message_copy_bytes(message, length, r.data, address, 4) == 0) return -1;
      if (!dynstr_append_bytes(result, reinterpret_cast<char *>(address), 4)) return -1;
    }
  }
  address_shuffle(reinterpret_cast<unsigned char *>(result->data), result->length);
  return 0;
}

static char text_byte(unsigned char c) {
  if (c < 32 || c >= 127) return '?';
  return static_cast<char>(c);
}

// The character-strings of one TXT record's data, joined.
static int txt_data_append(dynstr *result, const unsigned char *data, uint32_t length) {
  uint32_t open = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (open == 0) {
      open = data[i];
      continue;
    }
    if (!dynstr_append_byte(result, text_byte(data[i]))) return -1;
    --open;
  }
  return 0;
}

int txt_answers_parse(dynstr *result, const unsigned char *message, uint32_t length) {
  if (!dynstr_copy_bytes(result, "", 0)) return -1;
  uint32_t count = 0;
  uint32_t position = question_skip(message, length, &count);
  if (position == 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    record_header r;
    if (!answer_next(message, length, &position, &r)) return -1;
    if (r.type == 16 && r.klass == 1) {
      if (r.data_length > length - r.data) {
        errno = EPROTO;
        return -1;
      }
      if (txt_data_append(result, message + r.data, r.data_length) == -1) return -1;
    }
  }
  return 0;
}

// A name of digits, dots and brackets is an address written out: its
// numbers are taken modulo 256, four bytes per address.
static int literal_parse(dynstr *result, const dynstr *name, int *literal) {
  *literal = 0;
  unsigned char number = 0;
  for (uint32_t i = 0; i <= name->length; ++i) {
    char c = i < name->length ? name->data[i] : '.';
    if (c == '[' || c == ']') continue;
    if (c >= '0' && c <= '9') {
      number = static_cast<unsigned char>(number * 10 + (c - '0'));
      continue;
    }
    if (c != '.') return 0;
    if (!dynstr_append_byte(result, static_cast<char>(number))) return -1;
    number = 0;
  }
  *literal = 1;
  result->length -= result->length % 4;
  return 0;
}

int dns_lookup_a(dynstr *result, const dynstr *name) {
  if (!dynstr_copy_bytes(result, "", 0)) return -1;
  int literal = 0;
  if (literal_parse(result, name, &literal) == -1) return -1;
  if (literal) return 0;
  if (!wire_name_from_text(&address_name, name->data, name->length)) return -1;
  if (dns_query_answer(address_name, TYPE_A) == -1) return -1;
  if (a_answers_parse(result, resolver_exchange.reply, resolver_exchange.reply_length) == -1)
    return -1;
  exchange_free(&resolver_exchange);
  wire_name_free(&address_name);
  return 0;
}

int dns_lookup_txt(dynstr *result, const dynstr *name) {
  if (!wire_name_from_text(&text_name, name->data, name->length)) return -1;
  if (dns_query_answer(text_name, TYPE_TXT) == -1) return -1;
  if (txt_answers_parse(result, resolver_exchange.reply, resolver_exchange.reply_length) == -1)
    return -1;
  exchange_free(&resolver_exchange);
  wire_name_free(&text_name);
  return 0;
}
