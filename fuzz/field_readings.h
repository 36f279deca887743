// Both readings of one Received field, for the fuzz targets that make
// fields: received_field_relay and received_field_address over an
// exact-size copy of the field, so that any read past it is caught. Aborts
// unless they agree: the same finding and relay, no protocol from the
// plain reading, and none without a relay.
#ifndef FUZZ_FIELD_READINGS_H
#define FUZZ_FIELD_READINGS_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include "../support/received.h"

inline received_hop field_readings(const std::string &field) {
  char *copy = static_cast<char *>(malloc(field.size() ? field.size() : 1));
  memcpy(copy, field.data(), field.size());
  byte_range range(copy, static_cast<uint32_t>(field.size()));
  received_hop hop = received_field_relay(range);
  received_hop plain = received_field_address(range);
  free(copy);
  if (hop.finding != plain.finding || plain.auth_protocol) abort();
  if (hop.finding == hop_finding::relay && !ip_address_equal(hop.relay, plain.relay)) abort();
  if (hop.finding != hop_finding::relay && hop.auth_protocol) abort();
  return hop;
}

#endif
