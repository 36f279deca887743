// The field reader's two paths give one answer: the common field read
// without the pass, and the pass itself (the same source built with
// FIELD_FULL_ONLY, whose functions are renamed full_*). Input: the bytes
// after "Received: from ", the field's rest; each line the input's first
// byte picks is folded (a line end and a tab put before it), so that
// fields of several lines come often.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../received/field.h"

received_hop full_field_relay(byte_range field, dynstr &scratch);
received_hop full_field_address(byte_range field, dynstr &scratch);

static bool same(const received_hop &a, const received_hop &b) {
  if (a.finding != b.finding || a.count != b.count || a.maybe_none != b.maybe_none) return false;
  for (uint32_t i = 0; i < a.count; ++i)
    if (!ip_address_equal(a.reading[i], b.reading[i])) return false;
  if (!a.auth_protocol || !b.auth_protocol) return a.auth_protocol == b.auth_protocol;
  return strcmp(a.auth_protocol, b.auth_protocol) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  std::string field = "Received: from ";
  const uint8_t folds = data[0];
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    field += c;
    if (c == '\n' && !(folds & (1u << (i % 8)))) field += '\t';
  }
  if (field.back() != '\n') field += '\n';
  char *copy = static_cast<char *>(malloc(field.size()));
  memcpy(copy, field.data(), field.size());
  byte_range range(copy, static_cast<uint32_t>(field.size()));
  dynstr_owner scratch;
  if (!same(received_field_relay(range, scratch), full_field_relay(range, scratch))) abort();
  if (!same(received_field_address(range, scratch), full_field_address(range, scratch))) abort();
  free(copy);
  return 0;
}
