// Both readings of one Received field, for the fuzz targets that make
// fields: received_field_relay and received_field_address over an
// exact-size copy of the field, so that any read past it is caught. Aborts
// unless they agree: the same finding and readings, no protocol from the
// plain reading, none beside anything but a certain relay, and readings
// that are valid addresses, each once.
#ifndef FUZZ_FIELD_READINGS_H
#define FUZZ_FIELD_READINGS_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include "../received/field.h"

inline bool hop_holds(const received_hop &hop, const ip_address &a) {
  for (uint32_t i = 0; i < hop.count; ++i)
    if (ip_address_equal(hop.reading[i], a)) return true;
  return false;
}

inline received_hop field_readings(const std::string &field) {
  char *copy = static_cast<char *>(malloc(field.size() ? field.size() : 1));
  memcpy(copy, field.data(), field.size());
  byte_range range(copy, static_cast<uint32_t>(field.size()));
  dynstr_owner scratch;
  received_hop hop = received_field_relay(range, scratch);
  received_hop plain = received_field_address(range, scratch);
  free(copy);
  if (hop.finding == hop_finding::out_of_memory) return hop;
  if (hop.finding != plain.finding || hop.count != plain.count || plain.auth_protocol) abort();
  for (uint32_t i = 0; i < hop.count; ++i) {
    if (!ip_address_equal(hop.reading[i], plain.reading[i])) abort();
    for (uint32_t j = 0; j < i; ++j)
      if (ip_address_equal(hop.reading[i], hop.reading[j])) abort();
    const ip_address &a = hop.reading[i];
    if (a.family == ip_family::v4)
      for (int k = 4; k < 16; ++k)
        if (a.octet[k]) abort();
    if (a.family == ip_family::v6) {
      ipv6_addr v6;
      memcpy(v6.octet, a.octet, 16);
      if (ipv6_is_v4_mapped(&v6)) abort();  // mapped addresses are IPv4 relays
    }
  }
  if (hop.finding == hop_finding::relay && hop.count != 1) abort();
  if (hop.finding == hop_finding::readings && hop.count == 0) abort();
  if ((hop.finding == hop_finding::none || hop.finding == hop_finding::overfull) && hop.count != 0)
    abort();
  if (hop.finding != hop_finding::relay && hop.auth_protocol) abort();
  if ((hop.maybe_none && hop.finding != hop_finding::readings) || hop.maybe_none != plain.maybe_none)
    abort();
  return hop;
}

#endif
