// Decimal numbers and dotted IPv4 addresses to and from text; byte orders.
//
// Formatters write no NUL and return the number of bytes written; given a
// null destination they only count. Scanners return the number of
// characters consumed, 0 when nothing could be parsed.
//
//   hex_digit           the lower-case hex digit of the low four bits of a value
//   ulong_format        decimal digits of an unsigned 64-bit number (1..20)
//   ulong_scan          leading decimal digits of a text; a value past
//                       UINT64_MAX is taken as UINT64_MAX
//   ulong_scan_whole    true when the text is digits and nothing else (one
//                       at least) and their value is at most UINT64_MAX;
//                       stores what ulong_scan stores either way
//   ipv4_format         dotted form of an address (7..15)
//   ipv4_scan           dotted address at the start of a text, or 0
//   ipv4_scan_bytes     the same within n bytes (the end counts as a NUL)
//   ipv4_is_zero        true for 0.0.0.0 (a slot that holds no address)
//   u16_pack_big, u16_unpack_big, u32_pack_big, u32_unpack_little
//
// ipv4_scan takes four runs of decimal digits joined by three dots and looks
// at nothing after the fourth run. A run may have any number of digits
// (leading zeros are allowed), but a value above 255 makes the scan fail:
// 1.2.3.300 is not an address.
#ifndef SUPPORT_NUMBER_H
#define SUPPORT_NUMBER_H

#include <stdint.h>

// Four bytes of an IPv4 address in network order: octet[0] is the first
// number of the dotted form.
struct ipv4_addr {
  unsigned char octet[4];
};

enum { IPV4_TEXT_MAX = 15, ULONG_TEXT_MAX = 20 };

constexpr char hex_digit(uint32_t value) { return "0123456789abcdef"[value & 15]; }

uint32_t ulong_format(char *to, uint64_t number);
[[nodiscard]] uint32_t ulong_scan(const char *text, uint64_t *number);
[[nodiscard]] bool ulong_scan_whole(const char *text, uint64_t *number);
uint32_t ipv4_format(char *to, const ipv4_addr *addr);
[[nodiscard]] uint32_t ipv4_scan(const char *text, ipv4_addr *addr);
[[nodiscard]] uint32_t ipv4_scan_bytes(const char *bytes, uint32_t n, ipv4_addr *addr);

constexpr bool ipv4_is_zero(const ipv4_addr &addr) {
  return (addr.octet[0] | addr.octet[1] | addr.octet[2] | addr.octet[3]) == 0;
}

void u16_pack_big(unsigned char *to, uint16_t number);
void u16_unpack_big(const unsigned char *from, uint16_t *number);
void u32_pack_big(unsigned char *to, uint32_t number);
void u32_unpack_little(const unsigned char *from, uint32_t *number);

#endif
