#include "relay_shape.h"

#include <string.h>

#include "number.h"
#include "text.h"

// What each byte can be part of.
enum : uint16_t {
  SPACE = 1 << 0,     // ' ', '\t', CR, LF: folded lines are whitespace too
  HOST = 1 << 1,      // a host name: letters, digits, '.', '-', '_'
  ADDRESS = 1 << 2,   // address text: hex digits, ':', '.'
  DIGIT = 1 << 3,
  NOT_DATE = 1 << 4,  // anything but letters, digits, space and ",:+-.()"
  ENVELOPE = 1 << 5,  // '<', '>', '"', '@': sender-written envelope text
  SEMICOLON = 1 << 6,
  KEY = 1 << 7,       // the 'y' of "by", the 'f' of "for"
  TOKEN = 1 << 8,     // the words of TLS comments: letters, digits, space, "_.,:/=+-"
  PLAIN = 1 << 9,     // names in comments: no '"', '(', ')', '[', ']', '<', '>', '\\', controls
  ALNUM = 1 << 10,
  LOGIN = 1 << 11,    // a login name: PLAIN without whitespace
  HOST_END = 1 << 12, // what ends the host after "by": whitespace, '(', ')', ';'
  PAREN = 1 << 13,
};

struct byte_classes {
  uint16_t of[256];
};

static constexpr byte_classes make_classes() {
  byte_classes t{};
  for (int c = 0; c < 256; ++c) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    bool alnum = lower || upper || digit;
    bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    uint16_t k = 0;
    if (space) k |= SPACE;
    if (alnum || c == '.' || c == '-' || c == '_') k |= HOST;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')
      k |= ADDRESS;
    if (digit) k |= DIGIT;
    if (!(alnum || space || c == ',' || c == ':' || c == '+' || c == '-' || c == '.' || c == '(' ||
          c == ')'))
      k |= NOT_DATE;
    if (c == '<' || c == '>' || c == '"' || c == '@') k |= ENVELOPE;
    if (c == ';') k |= SEMICOLON;
    if (c == 'y' || c == 'Y' || c == 'f' || c == 'F') k |= KEY;
    if (alnum || space || c == '_' || c == '.' || c == ',' || c == ':' || c == '/' || c == '=' ||
        c == '+' || c == '-')
      k |= TOKEN;
    if ((c >= 0x20 && c != 0x7f && c != '"' && c != '(' && c != ')' && c != '[' && c != ']' &&
         c != '<' && c != '>' && c != '\\') ||
        space)
      k |= PLAIN;
    if (alnum) k |= ALNUM;
    if ((k & PLAIN) && !space) k |= LOGIN;
    if (space || c == '(' || c == ')' || c == ';') k |= HOST_END;
    if (c == '(' || c == ')') k |= PAREN;
    t.of[c] = k;
  }
  return t;
}
static constexpr byte_classes classes = make_classes();

static uint16_t kind(char c) { return classes.of[static_cast<unsigned char>(c)]; }
static bool is(char c, uint16_t k) { return (kind(c) & k) != 0; }
static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// True when the text at 'at' is word (lower case) in any case.
template <uint32_t N>
static bool follows(byte_range f, uint32_t at, const char (&word)[N]) {
  if (at > f.length || f.length - at < N - 1) return false;
  for (uint32_t i = 0; i < N - 1; ++i)
    if (lower(f[at + i]) != word[i]) return false;
  return true;
}

// Text that is exactly a dotted IPv4 address, as ipv4_scan_bytes reads one
// (leading zeros allowed), in one pass: most relays are IPv4.
static bool dotted_read(byte_range text, ipv4_addr *v4) {
  const char *p = text.data, *end = p + text.length;
  for (int part = 0;; ++part) {
    const char *start = p;
    uint32_t value = 0;
    for (uint32_t digit; p < end && (digit = static_cast<unsigned char>(*p) - 48u) < 10; ++p) {
      value = value * 10 + digit;
      if (value > 255) return false;
    }
    if (p == start) return false;
    v4->octet[part] = static_cast<unsigned char>(value);
    if (part == 3) return p == end;
    if (p == end || *p != '.') return false;
    ++p;
  }
}

// Address text; with tagged ("IPv6:") only IPv6 text counts.
static bool address_read(byte_range text, bool tagged, ip_address *addr) {
  if (text.length == 0 || text.length > RELAY_ADDRESS_MAX) return false;
  ipv4_addr v4;
  if (!tagged && dotted_read(text, &v4)) {
    *addr = ip_address_from_v4(v4);
    return true;
  }
  ipv6_addr v6;
  if (ipv6_scan_bytes(text.data, text.length, &v6) != text.length) return false;
  *addr = ip_address_from_v6(v6);
  return true;
}

// Where the run of address characters that ends just before end begins;
// the run is looked at for at most max + 1 bytes, not below floor.
static uint32_t address_run_back(byte_range f, uint32_t floor, uint32_t end, uint32_t max) {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(f.data);
  const unsigned char *limit = base + (end - floor > max + 1 ? end - max - 1 : floor);
  const unsigned char *p = base + end;
  while (p > limit && (classes.of[p[-1]] & ADDRESS)) --p;
  return static_cast<uint32_t>(p - base);
}

bool relay_shape_group(byte_range f, uint32_t floor, uint32_t close, relay_group *group) {
  // qmail and Exchange: '(' or an ident's '@', the address, ')'.
  uint32_t d = address_run_back(f, floor, close, RELAY_ADDRESS_MAX);
  if (d < close) {
    if (d == floor || (f[d - 1] != '(' && f[d - 1] != '@')) return false;
    if (!address_read(byte_range(f.data + d, close - d), false, &group->addr)) return false;
    group->opener = f[d - 1] == '(' ? d - 1 : RELAY_NO_POSITION;
    group->start = d - 1;
    return true;
  }
  // Postfix, Sendmail, Courier, Gmail, Exim: [ident '@'] rdns " [" address "]"
  // [" (may be forged)"] ')', the name empty in "([address])".
  static constexpr char forged[] = " (may be forged)";
  const uint32_t forged_length = sizeof forged - 1;
  uint32_t end = close;
  if (end - floor > forged_length && bytes_compare_nocase(f.data + end - forged_length,
                                                          forged_length, forged) == 0)
    end -= forged_length;
  if (end - floor < 2 || f[end - 1] != ']') return false;
  uint32_t bracket = end - 1;
  // "IPv6:" leaves "6:" in the run of address characters.
  d = address_run_back(f, floor, bracket, RELAY_ADDRESS_MAX + 2);
  uint32_t open, from = d;
  bool tagged = false;
  if (d > floor && f[d - 1] == '[') {
    open = d - 1;
  } else if (d - floor >= 4 && bracket - d >= 2 && f[d] == '6' && f[d + 1] == ':' &&
             lower(f[d - 1]) == 'v' && lower(f[d - 2]) == 'p' && lower(f[d - 3]) == 'i' &&
             f[d - 4] == '[') {
    open = d - 4;
    from = d + 2;
    tagged = true;
  } else {
    return false;
  }
  if (!address_read(byte_range(f.data + from, bracket - from), tagged, &group->addr)) return false;
  if (open == floor) return false;
  uint32_t delimiter = open - 1;
  if (f[delimiter] == ' ') {
    uint32_t r = delimiter;
    uint32_t limit = r - floor > RELAY_HOST_MAX ? r - RELAY_HOST_MAX : floor;
    while (r > limit && is(f[r - 1], HOST)) --r;
    if (r == delimiter || r == floor) return false;
    delimiter = r - 1;
  }
  if (f[delimiter] != '(' && f[delimiter] != '@') return false;
  group->opener = f[delimiter] == '(' ? delimiter : RELAY_NO_POSITION;
  group->start = delimiter;
  return true;
}

// A reader of a comment's inside: literal words (in any case, a space
// standing for a run of whitespace) and runs of one class of bytes.
struct comment_cursor {
  byte_range text;
  uint32_t at;

  bool word(const char *w) {
    uint32_t p = at;
    for (; *w; ++w) {
      if (*w == ' ') {
        uint32_t q = p;
        while (q < text.length && is(text[q], SPACE)) ++q;
        if (q == p) return false;
        p = q;
      } else {
        if (p == text.length || lower(text[p]) != *w) return false;
        ++p;
      }
    }
    at = p;
    return true;
  }
  // Between min and max bytes of the class, as many as there are.
  bool run(uint16_t k, uint32_t min, uint32_t max) {
    uint32_t p = at;
    while (p < text.length && p - at < max && is(text[p], k)) ++p;
    if (p - at < min) return false;
    at = p;
    return true;
  }
  // A run of the class that holds nothing else.
  bool only(uint16_t k, uint32_t max) { return run(k, 1, max) && at == text.length; }
  bool done() const { return at == text.length; }
};

// A TLS comment's words, with groups one deep: "(256/256 bits)".
static bool tls_words(comment_cursor &c) {
  if (c.done()) return false;
  int depth = 0;
  for (; !c.done(); ++c.at) {
    char ch = c.text[c.at];
    if (ch == '(') {
      if (++depth > 1) return false;
    } else if (ch == ')') {
      if (--depth < 0) return false;
    } else if (!is(ch, TOKEN)) {
      return false;
    }
  }
  return depth == 0;
}

bool relay_shape_comment(byte_range comment) {
  if (comment.length < 2 || comment.length > RELAY_COMMENT_MAX) return false;
  if (comment[0] != '(' || comment[comment.length - 1] != ')') return false;
  comment_cursor c = {byte_range(comment.data + 1, comment.length - 2), 0};
  switch (lower(c.text.empty() ? '\0' : c.text[0])) {
    case 'u':  // Postfix: "(using TLSv1.3 with cipher ... (256/256 bits) ...)"
      return c.word("using ") && tls_words(c);
    case 'n':  // Postfix
      return c.word("no client certificate requested") && c.done();
    case 'c':  // Postfix, when it asks for client certificates
      if (c.word("client did not present a certificate")) return c.done();
      return c.word("client cn \"") && c.run(PLAIN, 0, RELAY_HOST_MAX) && c.word("\", issuer \"") &&
             c.run(PLAIN, 0, RELAY_HOST_MAX) && c.word("\" (") &&
             (c.word("verified ok") || c.word("not verified")) && c.word(")") && c.done();
    case 'a':
      // Postfix's login name, Sendmail's SASL strength, Courier's details.
      if (c.word("authenticated sender: ")) return c.only(LOGIN, RELAY_HOST_MAX);
      if (c.word("authenticated")) return c.done() || (c.word(" bits=") && c.only(DIGIT, 5));
      return c.word("auth: ") && c.only(PLAIN, RELAY_COMMENT_MAX);
    case 'v':  // Sendmail: "(version=TLSv1.3 cipher=... bits=256 verify=NOT)"
      return c.word("version=") && c.only(TOKEN, RELAY_COMMENT_MAX);
    default:
      return false;
  }
}

bool relay_shape_client(byte_range f, uint32_t open) {
  if (f.length - open < 2 || f[open] != '(') return false;
  char c = lower(f[open + 1]);
  if (c == 'c') return follows(f, open, "(client cn ");
  return c == 'a' && (follows(f, open, "(authenticated sender:") || follows(f, open, "(auth:"));
}

// After a '[' at p: ["IPv6:"] address ']'; the position after the ']', or
// 0 when the bracket holds no address.
static uint32_t bracket_read(byte_range f, uint32_t p, ip_address *addr) {
  uint32_t q = p + 1;
  bool tagged = follows(f, q, "ipv6:");
  if (tagged) q += 5;
  uint32_t from = q;
  while (q < f.length && q - from <= RELAY_ADDRESS_MAX && is(f[q], ADDRESS)) ++q;
  if (q == f.length || f[q] != ']') return 0;
  if (!address_read(byte_range(f.data + from, q - from), tagged, addr)) return 0;
  return q + 1;
}

// Past a ":port" at q, if there is one.
static uint32_t port_skip(byte_range f, uint32_t q) {
  if (q >= f.length || f[q] != ':') return q;
  uint32_t p = q + 1;
  while (p < f.length && p - q <= 5 && is(f[p], DIGIT)) ++p;
  return p > q + 1 && p - q <= 6 ? p : q;
}

static inline bool is_by(byte_range f, uint32_t floor, uint32_t i) {
  return i > 0 && i >= floor && static_cast<uint64_t>(i) + 3 <= f.length && (f[i] | 0x20) == 'b' &&
         (f[i + 1] | 0x20) == 'y' && is(f[i - 1], SPACE) && is(f[i + 2], SPACE);
}

bool relay_shape_is_by(byte_range f, uint32_t floor, uint32_t i) { return is_by(f, floor, i); }

// Whitespace, then "by", at q.
static bool by_after(byte_range f, uint32_t floor, uint32_t q) {
  uint32_t r = q;
  while (r < f.length && r - q < 64 && is(f[r], SPACE)) ++r;
  return r > q && is_by(f, floor, r);
}

bool relay_shape_opening(byte_range f, uint32_t floor, ip_address *addr, uint32_t *open) {
  if (floor >= f.length) return false;
  if (f[floor] == '[') {
    uint32_t q = bracket_read(f, floor, addr);
    if (q == 0) return false;
    q = port_skip(f, q);
    *open = q + 1;
    if (follows(f, q, " (helo=") || follows(f, q, " (port=") || follows(f, q, " (ident="))
      return true;
    *open = RELAY_NO_POSITION;
    return by_after(f, floor, q);
  }
  const unsigned char *base = reinterpret_cast<const unsigned char *>(f.data);
  const unsigned char *p = base + floor;
  const unsigned char *limit =
      f.length - floor > RELAY_HOST_MAX ? p + RELAY_HOST_MAX + 1 : base + f.length;
  while (p < limit && (classes.of[*p] & HOST)) ++p;
  uint32_t q = static_cast<uint32_t>(p - base);
  if (q == floor || q - floor > RELAY_HOST_MAX || f.length - q < 3 || p[0] != ' ' || p[1] != '(' ||
      p[2] != '[')
    return false;
  *open = q + 1;
  q = bracket_read(f, q + 2, addr);
  if (q == 0) return false;
  q = port_skip(f, q);
  if (follows(f, q, " helo=") || follows(f, q, " ident=")) return true;
  return q < f.length && f[q] == ')' && by_after(f, floor, q + 1);
}

struct protocol_name {
  const char *text;
  uint32_t length;
};
static constexpr protocol_name authenticated_protocols[] = {
    {"ESMTPA", 6},    {"ESMTPSA", 7},     {"LMTPA", 5},
    {"LMTPSA", 6},    {"UTF8SMTPA", 9},   {"UTF8SMTPSA", 10},
};
enum { PROTOCOL_MAX = 10 };

static uint32_t space_skip(byte_range f, uint32_t q, uint32_t end) {
  while (q < end && is(f[q], SPACE)) ++q;
  return q;
}

const char *relay_shape_protocol(byte_range f, uint32_t by) {
  uint32_t end = f.length - by > RELAY_CLAUSE_MAX ? by + RELAY_CLAUSE_MAX : f.length;
  uint32_t q = space_skip(f, by + 2, end);
  uint32_t host = q;
  while (q < end && !is(f[q], HOST_END)) ++q;
  if (q == host || q - host > RELAY_HOST_MAX) return nullptr;
  // Up to three comments of the server's own ("(Postfix)", "(10.0.0.2)").
  for (int comments = 0;; ++comments) {
    uint32_t w = space_skip(f, q, end);
    if (w == q || w == end) return nullptr;
    q = w;
    if (f[q] != '(' || comments == 3) break;
    uint32_t p = q + 1;
    while (p < end && p - q < 128 && f[p] != ')' && f[p] != '(') ++p;
    if (p == end || f[p] != ')') return nullptr;
    q = p + 1;
  }
  if (!follows(f, q, "with")) return nullptr;
  uint32_t w = space_skip(f, q + 4, end);
  if (w == q + 4) return nullptr;
  uint32_t p = w;
  while (p < end && p - w <= PROTOCOL_MAX && is(f[p], ALNUM)) ++p;
  if (p < f.length && !is(f[p], HOST_END)) return nullptr;
  for (const protocol_name &name : authenticated_protocols)
    if (name.length == p - w && bytes_compare_nocase(f.data + w, p - w, name.text) == 0)
      return name.text;
  return nullptr;
}

bool relay_shape_client_before(byte_range f, uint32_t floor, uint32_t end) {
  const char *p = f.data;
  uint32_t i = floor;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time to the next '('.
  const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  while (end - i >= 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    w ^= ones * '(';
    uint64_t zero = (w - ones) & ~w & highs;
    if (!zero) {
      i += 8;
      continue;
    }
    i += static_cast<uint32_t>(__builtin_ctzll(zero)) / 8;
    char next = i + 1 < end ? static_cast<char>(p[i + 1] | 0x20) : 0;
    if ((next == 'a' || next == 'c') && relay_shape_client(f, i)) return true;
    ++i;
  }
#endif
  for (; i < end; ++i)
    if (p[i] == '(' && relay_shape_client(f, i)) return true;
  return false;
}

// True when the parentheses of the n bytes pair up among themselves.
static bool parens_paired(const char *bytes, uint32_t n) {
  uint32_t depth = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (bytes[i] == '(') {
      ++depth;
    } else if (bytes[i] == ')') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

uint32_t relay_shape_tail(byte_range f, uint32_t floor) {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(f.data);
  const unsigned char *low = base + floor, *p = base + f.length;
  const uint16_t *of = classes.of;
  // Back from the end: the date, up to the field's last ';'. Four bytes at
  // a time while none of them is the ';'.
  uint16_t seen = 0;
  while (p - low >= 4) {
    uint16_t k = of[p[-1]] | of[p[-2]] | of[p[-3]] | of[p[-4]];
    if (k & SEMICOLON) break;
    seen |= k;
    p -= 4;
  }
  for (; p > low; --p) {
    uint16_t k = of[p[-1]];
    if (k & SEMICOLON) break;
    seen |= k;
  }
  if (p == low || (seen & NOT_DATE) || !(seen & DIGIT)) return RELAY_NO_POSITION;
  // Then server text back to the last "by": no envelope, no second ';',
  // no "for". Four bytes at a time, one by one where one of them matters.
  // A "by" inside a comment is none: the tail's parentheses pair up.
  const uint16_t matters = ENVELOPE | SEMICOLON | KEY;
  --p;
  while (p > low) {
    for (uint16_t k; p - low >= 4; p -= 4) {
      k = of[p[-1]] | of[p[-2]] | of[p[-3]] | of[p[-4]];
      if (k & matters) break;
      seen |= k;
    }
    const unsigned char *stop = p - low > 4 ? p - 4 : low;
    for (; p > stop; --p) {
      uint16_t k = of[p[-1]];
      seen |= k;
      if (!(k & matters)) continue;
      if (k & (ENVELOPE | SEMICOLON)) return RELAY_NO_POSITION;
      uint32_t at = static_cast<uint32_t>(p - 1 - base);
      if (lower(f[at]) == 'y') {
        if (at > floor && is_by(f, floor, at - 1)) {
          if ((seen & PAREN) && !parens_paired(f.data + at, f.length - at))
            return RELAY_NO_POSITION;
          return at - 1;
        }
      } else if (f.length - at > 3 && lower(f[at + 1]) == 'o' && lower(f[at + 2]) == 'r' &&
                 is(f[at - 1], SPACE) && is(f[at + 3], SPACE)) {
        return RELAY_NO_POSITION;
      }
    }
  }
  return RELAY_NO_POSITION;
}
