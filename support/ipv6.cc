#include "ipv6.h"

#include "number.h"
#include "text.h"

// What each byte is in address text: a hex digit's value, SEPARATOR for
// ':' and '.', OTHER for the rest.
enum : signed char { OTHER = -1, SEPARATOR = -2 };
struct char_classes {
  signed char of[256];
};
static constexpr char_classes make_classes() {
  char_classes t{};
  for (int i = 0; i < 256; ++i) t.of[i] = OTHER;
  for (int i = 0; i < 10; ++i) t.of['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; ++i) {
    t.of['a' + i] = static_cast<signed char>(10 + i);
    t.of['A' + i] = static_cast<signed char>(10 + i);
  }
  t.of[static_cast<unsigned char>(':')] = t.of[static_cast<unsigned char>('.')] = SEPARATOR;
  return t;
}
static constexpr char_classes classes = make_classes();

static int hex_value(char c) {
  int v = classes.of[static_cast<unsigned char>(c)];
  return v >= 0 ? v : -1;
}

static bool is_address_char(char c) { return classes.of[static_cast<unsigned char>(c)] != OTHER; }

uint32_t ipv6_scan_bytes(const char *bytes, uint32_t n, ipv6_addr *addr) {
  uint32_t run = 0;
  while (run < n && is_address_char(bytes[run])) ++run;

  uint16_t group[8];
  uint32_t groups = 0;
  uint32_t gap = 8;  // the group index "::" stands at, 8 when there is none
  uint32_t at = 0;
  if (run >= 2 && bytes[0] == ':' && bytes[1] == ':') {
    gap = 0;
    at = 2;
  }
  while (at < run) {
    uint32_t start = at, digits = 0, value = 0;
    for (int h; at < run && (h = hex_value(bytes[at])) >= 0; ++at, ++digits)
      if (digits < 4) value = value << 4 | static_cast<uint32_t>(h);
    if (at < run && bytes[at] == '.') {
      // The last 32 bits in dotted form: the rest of the run, whole.
      ipv4_addr v4;
      if (groups > 6 || ipv4_scan_bytes(bytes + start, run - start, &v4) != run - start) return 0;
      group[groups++] = static_cast<uint16_t>(v4.octet[0] << 8 | v4.octet[1]);
      group[groups++] = static_cast<uint16_t>(v4.octet[2] << 8 | v4.octet[3]);
      break;
    }
    if (digits == 0 || digits > 4 || groups == 8) return 0;
    group[groups++] = static_cast<uint16_t>(value);
    if (at == run) break;
    ++at;  // a ':', as the run holds nothing else here
    if (at < run && bytes[at] == ':') {
      if (gap != 8) return 0;  // a second "::"
      gap = groups;
      ++at;
    } else if (at == run) {
      return 0;  // a single ':' at the end
    }
  }
  // Without "::" all eight groups are written; with it, it stands for one or more.
  if (gap == 8 ? groups != 8 : groups > 7) return 0;

  const uint32_t zeros = 8 - groups;
  bytes_zero(addr->octet, 16);
  for (uint32_t i = 0; i < groups; ++i) {
    uint32_t slot = i < gap ? i : i + zeros;
    addr->octet[2 * slot] = static_cast<unsigned char>(group[i] >> 8);
    addr->octet[2 * slot + 1] = static_cast<unsigned char>(group[i]);
  }
  return run;
}

static void put(char *to, uint32_t *length, char c) {
  if (to) to[*length] = c;
  ++*length;
}

// The text with the longest run of at least `shortest` zero groups (the
// first one on a tie) written as "::".
static uint32_t format_with(char *to, const ipv6_addr *addr, uint32_t shortest) {
  uint32_t group[8];
  for (uint32_t i = 0; i < 8; ++i)
    group[i] = static_cast<uint32_t>(addr->octet[2 * i] << 8 | addr->octet[2 * i + 1]);

  uint32_t best = 8, best_length = shortest - 1;
  for (uint32_t i = 0; i < 8;) {
    uint32_t end = i;
    while (end < 8 && group[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end > i ? end : i + 1;
  }

  uint32_t length = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if (i == best) {
      put(to, &length, ':');
      put(to, &length, ':');
      i += best_length - 1;
      continue;
    }
    if (i > 0 && i != best + best_length) put(to, &length, ':');
    int shift = 12;
    while (shift > 0 && (group[i] >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put(to, &length, hex_digit(group[i] >> shift));
  }
  return length;
}

uint32_t ipv6_format(char *to, const ipv6_addr *addr) { return format_with(to, addr, 2); }

uint32_t ipv6_format_compact(char *to, const ipv6_addr *addr) {
  return format_with(to, addr, 1);
}

uint32_t ipv6_format_nibbles(char *to, const ipv6_addr *addr) {
  if (!to) return IPV6_NIBBLES_SIZE;
  char *at = to;
  for (uint32_t i = 16; i > 0; --i) {
    unsigned char octet = addr->octet[i - 1];
    at[0] = hex_digit(octet);
    at[1] = '.';
    at[2] = hex_digit(octet >> 4u);
    if (i == 1) break;  // no dot after the last nibble
    at[3] = '.';
    at += 4;
  }
  return IPV6_NIBBLES_SIZE;
}

bool ipv6_is_v4_mapped(const ipv6_addr *addr) {
  for (uint32_t i = 0; i < 10; ++i)
    if (addr->octet[i] != 0) return false;
  return addr->octet[10] == 0xff && addr->octet[11] == 0xff;
}
