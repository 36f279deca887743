// Arbitrary bytes as an answer message for both answer parsers: addresses
// come in whole 4-byte entries and TXT text in printable bytes only; an
// answer that says the name does not exist gives nothing; and whatever a
// parser takes must be what a plain model of the owner rules takes: the
// records of class IN owned by the question name or by a name that CNAME
// records lead to from it, read here with allocating readers and compared
// as sets.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../resolver/answer.h"
#include "../resolver/message.h"
#include "../resolver/random.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

dynstr result;

enum { RECORDS_MAX = 64 };

struct model_record {
  uint16_t type;
  uint16_t klass;
  uint32_t data;
  uint16_t data_length;
  wire_name owner;
  wire_name target;  // CNAME only
};

struct model {
  model_record record[RECORDS_MAX];
  uint32_t count;
  wire_name chain[ANSWER_CHAIN_MAX];
  uint32_t chain_count;
};

void model_free(model *m) {
  for (uint32_t i = 0; i < m->count; ++i) {
    m->record[i].owner.reset();
    m->record[i].target.reset();
  }
  for (uint32_t i = 0; i < m->chain_count; ++i) m->chain[i].reset();
}

bool in_chain(const model *m, const wire_name &name) {
  for (uint32_t i = 0; i < m->chain_count; ++i)
    if (wire_name_equal(m->chain[i].get(), name.get())) return true;
  return false;
}

// false when the model cannot read what it needs.
bool model_read(model *m, const uint8_t *data, uint32_t n) {
  if (n < 12) return false;
  uint32_t count = data[6] * 256u + data[7];
  if (count > RECORDS_MAX) return false;
  const message_bytes message(data, n);
  message_reader question = message_reader_at(message, 12);
  if (!message_read_name(&question, &m->chain[0])) return false;
  m->chain_count = 1;
  uint32_t at = question.position + 4;
  for (uint32_t i = 0; i < count; ++i) {
    model_record *r = &m->record[m->count];
    *r = {};
    ++m->count;
    if (at > n) return false;
    message_reader owner = message_reader_at(message, at);
    if (!message_read_name(&owner, &r->owner)) return false;
    at = owner.position;
    if (n - at < 10) return false;
    r->type = static_cast<uint16_t>(data[at] * 256 + data[at + 1]);
    r->klass = static_cast<uint16_t>(data[at + 2] * 256 + data[at + 3]);
    r->data_length = static_cast<uint16_t>(data[at + 8] * 256 + data[at + 9]);
    r->data = at + 10;
    if (r->data_length > n - r->data) return false;
    message_reader target = message_reader_at(message, r->data);
    if (r->type == 5 && !message_read_name(&target, &r->target)) return false;
    at = r->data + r->data_length;
  }
  // The chain, grown in answer order until it stops growing or is full.
  for (bool grew = true; grew;) {
    grew = false;
    for (uint32_t i = 0; i < m->count; ++i) {
      const model_record *r = &m->record[i];
      if (r->type != 5 || r->klass != 1 || !in_chain(m, r->owner) || in_chain(m, r->target) ||
          m->chain_count == ANSWER_CHAIN_MAX)
        continue;
      check(wire_name_copy(&m->chain[m->chain_count++], r->target.get()) == 1);
      grew = true;
    }
  }
  return true;
}

// Addresses compared as sorted 4-byte entries.
int entry_compare(const void *a, const void *b) { return memcmp(a, b, 4); }

void check_addresses(const model *m, const uint8_t *data, const dynstr *found) {
  static unsigned char want[RECORDS_MAX * 4], got[RECORDS_MAX * 4];
  uint32_t wanted = 0;
  for (uint32_t i = 0; i < m->count; ++i) {
    const model_record *r = &m->record[i];
    if (r->type == 1 && r->klass == 1 && r->data_length == 4 && in_chain(m, r->owner))
      memcpy(want + 4 * wanted++, data + r->data, 4);
  }
  check(found->length == 4 * wanted);
  memcpy(got, found->data, found->length);
  qsort(want, wanted, 4, entry_compare);
  qsort(got, wanted, 4, entry_compare);
  check(memcmp(want, got, found->length) == 0);
}

// The TXT text: every character-string of every record taken, in order,
// bytes outside 32..126 as '?'.
void check_text(const model *m, const uint8_t *data, const dynstr *found) {
  uint32_t length = 0;
  for (uint32_t i = 0; i < m->count; ++i) {
    const model_record *r = &m->record[i];
    if (r->type != 16 || r->klass != 1 || !in_chain(m, r->owner)) continue;
    uint32_t open = 0;
    for (uint32_t k = 0; k < r->data_length; ++k) {
      unsigned char c = data[r->data + k];
      if (open == 0) {
        open = c;
        continue;
      }
      check(length < found->length);
      check(found->data[length++] == (c < 32 || c > 126 ? '?' : static_cast<char>(c)));
      --open;
    }
  }
  check(found->length == length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool seeded = false;
  if (!seeded) {
    unsigned char seed[QUERY_SEED_SIZE] = {};
    tai_stamp start = {};
    query_random_init(seed, &start);
    seeded = true;
  }
  if (size > 70000) return 0;
  uint32_t n = static_cast<uint32_t>(size);
  bool no_such_name = n >= 12 && (data[3] & 0x0f) == 3;
  static model m;
  m.count = 0;
  m.chain_count = 0;
  bool modelled = !no_such_name && model_read(&m, data, n);
  if (a_answers_parse(&result, message_bytes(data, n)) == 0) {
    check(result.length % 4 == 0 && result.length <= n);
    if (no_such_name) check(result.length == 0);
    if (modelled) check_addresses(&m, data, &result);
  }
  if (txt_answers_parse(&result, message_bytes(data, n)) == 0) {
    check(result.length <= n);
    for (uint32_t i = 0; i < result.length; ++i)
      check(result.data[i] >= 32 && result.data[i] < 127);
    if (no_such_name) check(result.length == 0);
    if (modelled) check_text(&m, data, &result);
  }
  model_free(&m);
  return 0;
}
