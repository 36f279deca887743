#include "number.h"

uint32_t ulong_format(char *to, uint64_t number) {
  uint32_t digits = 1;
  for (uint64_t rest = number; rest >= 10; rest /= 10) ++digits;
  if (to) {
    for (uint32_t i = digits; i > 0; --i) {
      to[i - 1] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
  }
  return digits;
}

// Digits within n bytes; the end of the range stops the run like a NUL. A
// value past UINT64_MAX stays UINT64_MAX, and too_big says so: a number
// that wrapped would be one the text does not hold.
static uint32_t digits_scan(const char *bytes, uint32_t n, uint64_t *number, bool *too_big) {
  uint64_t value = 0;
  bool past = false;
  uint32_t i = 0;
  for (; i < n && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(bytes[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      value = UINT64_MAX;
      past = true;
    } else {
      value = value * 10 + digit;
    }
  }
  *number = value;
  *too_big = past;
  return i;
}

uint32_t ulong_scan(const char *text, uint64_t *number) {
  bool too_big;
  return digits_scan(text, UINT32_MAX, number, &too_big);
}

bool ulong_scan_whole(const char *text, uint64_t *number) {
  bool too_big;
  uint32_t digits = digits_scan(text, UINT32_MAX, number, &too_big);
  return digits > 0 && text[digits] == 0 && !too_big;
}

// Each part's digits and how many there are (the fourth byte): a relay
// written or logged costs four table reads, no division.
struct octet_texts {
  char digits[256][4];
};

static constexpr octet_texts make_octet_texts() {
  octet_texts t{};
  for (int v = 0; v < 256; ++v) {
    char *d = t.digits[v];
    int n = 0;
    if (v >= 100) d[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d[n++] = static_cast<char>('0' + v / 10 % 10);
    d[n++] = static_cast<char>('0' + v % 10);
    d[3] = static_cast<char>(n);
  }
  return t;
}

static constexpr octet_texts octet_text = make_octet_texts();

uint32_t ipv4_format(char *to, const ipv4_addr *addr) {
  char counted[IPV4_TEXT_MAX];
  char *text = to ? to : counted;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text[length++] = '.';
    const char *d = octet_text.digits[addr->octet[i]];
    text[length] = d[0];
    if (d[3] > 1) {
      text[length + 1] = d[1];
      if (d[3] > 2) text[length + 2] = d[2];
    }
    length += static_cast<uint32_t>(d[3]);
  }
  return length;
}

// Four parts joined by dots, each a digit run whose value is at most 255,
// however many leading zeros it has. A larger value is no address part:
// keeping its low 8 bits would name an address that is not in the text.
uint32_t ipv4_scan_bytes(const char *bytes, uint32_t n, ipv4_addr *addr) {
  uint32_t at = 0;
  for (int i = 0;; ++i) {
    uint32_t start = at, value = 0;
    for (; at < n; ++at) {
      uint32_t digit = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) - '0';
      if (digit > 9) break;
      if (value <= 255) value = value * 10 + digit;
    }
    if (at == start || value > 255) return 0;
    addr->octet[i] = static_cast<unsigned char>(value);
    if (i == 3) return at;
    if (at >= n || bytes[at] != '.') return 0;
    ++at;
  }
}

uint32_t ipv4_scan(const char *text, ipv4_addr *addr) {
  // The NUL ends every digit run and every dot test, so no length is needed.
  return ipv4_scan_bytes(text, UINT32_MAX, addr);
}

void u16_pack_big(unsigned char *to, uint16_t number) {
  to[0] = static_cast<unsigned char>(number >> 8);
  to[1] = static_cast<unsigned char>(number);
}

void u16_unpack_big(const unsigned char *from, uint16_t *number) {
  *number = static_cast<uint16_t>((from[0] << 8) | from[1]);
}

void u32_pack_big(unsigned char *to, uint32_t number) {
  to[0] = static_cast<unsigned char>(number >> 24);
  to[1] = static_cast<unsigned char>(number >> 16);
  to[2] = static_cast<unsigned char>(number >> 8);
  to[3] = static_cast<unsigned char>(number);
}

void u32_unpack_little(const unsigned char *from, uint32_t *number) {
  *number = static_cast<uint32_t>(from[0]) | static_cast<uint32_t>(from[1]) << 8 |
            static_cast<uint32_t>(from[2]) << 16 | static_cast<uint32_t>(from[3]) << 24;
}
