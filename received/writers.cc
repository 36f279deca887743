#include "writers.h"

#include "../support/text.h"

// The comments servers write between their relay group and their "by".
// Shapes with client text end at any ')' their suffix allows: the reader
// tries every one.
constexpr comment_shape comment_shapes[] = {
    {"postfix-tls", "(using ", comment_content::server_words, 1, nullptr, nullptr, 512},
    {"postfix-no-certificate", "(no client certificate requested)", comment_content::fixed, 0,
     nullptr, nullptr, 40},
    {"postfix-no-present", "(client did not present a certificate)", comment_content::fixed, 0,
     nullptr, nullptr, 40},
    {"postfix-client-cn", "(client cn \"", comment_content::client_text, 0, "\" (verified ok))",
     "\" (not verified))", 2048},
    {"postfix-login", "(authenticated sender: ", comment_content::client_text, 0, ")", nullptr,
     2048},
    {"sendmail-auth-bits", "(authenticated bits=", comment_content::digits, 0, nullptr, nullptr,
     32},
    {"sendmail-auth", "(authenticated)", comment_content::fixed, 0, nullptr, nullptr, 16},
    {"courier-auth", "(auth: ", comment_content::client_text, 0, ")", nullptr, 2048},
    {"courier-ident", "(ident: ", comment_content::client_text, 0, ")", nullptr, 2048},
    {"courier-tls", "(tls: ", comment_content::server_words, 0, nullptr, nullptr, 256},
};
const uint32_t comment_shape_count = sizeof comment_shapes / sizeof comment_shapes[0];
static_assert(sizeof comment_shapes / sizeof comment_shapes[0] <= 32,
              "a writer's comments are bits of a word");

// Bits of comment_shapes, by their index.
enum : uint32_t {
  C_POSTFIX_TLS = 1u << 0,
  C_POSTFIX_NO_CERTIFICATE = 1u << 1,
  C_POSTFIX_NO_PRESENT = 1u << 2,
  C_POSTFIX_CLIENT_CN = 1u << 3,
  C_POSTFIX_LOGIN = 1u << 4,
  C_SENDMAIL_AUTH_BITS = 1u << 5,
  C_SENDMAIL_AUTH = 1u << 6,
  C_COURIER_AUTH = 1u << 7,
  C_COURIER_IDENT = 1u << 8,
  C_COURIER_TLS = 1u << 9,
  C_POSTFIX = C_POSTFIX_TLS | C_POSTFIX_NO_CERTIFICATE | C_POSTFIX_NO_PRESENT |
              C_POSTFIX_CLIENT_CN | C_POSTFIX_LOGIN,
};

constexpr writer writers[] = {
    {"qmail", {"(helo ", nullptr, nullptr}, group_kind::paren_address, 0, DATE_RFC5322,
     "from unknown (HELO relay.example.net) (info@192.0.2.66)\n"
     "  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000"},
    {"postfix", {"(postfix)", nullptr, nullptr}, group_kind::paren_bracket, C_POSTFIX,
     DATE_RFC5322,
     "from helo (rdns [192.0.2.66])\n\t(using TLSv1.3 with cipher ...)\n"
     "\t(Client CN \"...\", Issuer \"...\" (not verified))\n\t(Authenticated sender: joe)\n"
     "\tby mx.example.org (Postfix) with ESMTPSA id 4ABCD1234\n"
     "\tfor <user@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)"},
    {"appliance", {"(sophos email appliance)", "(email security appliance)", "(mailscanner"},
     group_kind::paren_bracket, C_POSTFIX, DATE_RFC5322 | DATE_ISO8601,
     "from helo (rdns [192.0.2.1]) by smtp.example.org (Sophos Email Appliance) with ESMTPS"
     " id 6D2628B2916_E6221E2F; Fri,\n 6 Mar 2020 10:11:46 +0000 (GMT)"},
    {"sendmail", {"/8.", nullptr, nullptr}, group_kind::paren_bracket,
     C_SENDMAIL_AUTH_BITS | C_SENDMAIL_AUTH, DATE_RFC5322 | DATE_ASCTIME,
     "from helo (user@rdns [192.0.2.67] (may be forged))\n\t(authenticated bits=0)\n"
     "\tby mx.example.org (8.17.1.9/8.17.1.9) with ESMTPSA id 4VABCD123456789\n"
     "\tfor <user@example.org>; Tue, 31 Dec 2026 05:00:00 -0800"},
    {"exim", {"(exim ", nullptr, nullptr}, group_kind::exim_opening, 0, DATE_RFC5322,
     "from host ([192.0.2.1]:40312 helo=x ident=y)\n\tby mx.example.org with esmtp (Exim 4.96)\n"
     "\t(envelope-from <sender@example.net>)\n\tid 1tSgAB-000ABC-2x\n"
     "\tfor user@example.org; Tue, 31 Dec 2026 05:00:00 +0000"},
    {"courier", {"(auth: ", "(tls: ", "(ident: "}, group_kind::paren_bracket,
     C_COURIER_AUTH | C_COURIER_IDENT | C_COURIER_TLS, DATE_RFC5322,
     "from helo (rdns [::ffff:192.0.2.66])\n  (AUTH: LOGIN joe@example.net, TLS: TLSv1.3,...)\n"
     "  by mx.example.org with ESMTPSA; Tue, 31 Dec 2026 05:00:00 -0500\n  id 0000.0000.0000"},
    {"opensmtpd", {"(opensmtpd)", nullptr, nullptr}, group_kind::paren_bracket, 0, DATE_RFC5322,
     "from helo (rdns [192.0.2.68])\n\tby mx.example.org (OpenSMTPD) with ESMTPS id 5a6b7c8d"
     " (TLSv1.3:TLS_AES_256_GCM_SHA384:256:NO)\n\tfor <user@example.org>;\n"
     "\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)"},
    {"gmail", {"by mx.google.com", "by smtp.gmail.com", nullptr}, group_kind::paren_bracket, 0,
     DATE_RFC5322,
     "from helo (rdns. [209.85.220.41])\n        by mx.google.com with SMTPS id a1sor.45\n"
     "        for <user@gmail.com>\n        (Google Transport Security);\n"
     "        Tue, 31 Dec 2026 05:00:00 -0800 (PST)"},
    {"exchange", {"microsoft smtp", "with mapi", nullptr}, group_kind::paren_address, 0,
     DATE_RFC5322,
     "from helo (192.0.2.1) by EX01.corp.example.org (10.0.0.2) with Microsoft SMTP Server"
     " (version=TLS1_2, cipher=...) id 15.20.7270.12 via Frontend Transport;"
     " Tue, 31 Dec 2026 05:00:00 +0000"},
};
const uint32_t writer_count = sizeof writers / sizeof writers[0];

// What each byte can be part of.
enum : uint16_t {
  SPACE = 1 << 0,     // ' ', '\t', CR, LF: folded lines are blanks too
  HOST = 1 << 1,      // a host name: letters, digits, '.', '-', '_', '/' (the names of
                      // classless reverse zones, which Exim's check of names admits)
  ADDRESS = 1 << 2,   // address text: hex digits, ':', '.'
  DIGIT = 1 << 3,
  NOT_DATE = 1 << 4,  // anything but what a date and its comment hold
  ENVELOPE = 1 << 5,  // '<', '>', '"', '@': sender-written envelope text
  SEMICOLON = 1 << 6,
  KEY = 1 << 7,       // the 'y' of "by", the 'f' of "for"
  WORDS = 1 << 8,     // a server's words in comments: letters, digits, blanks, "_.,:/=+-"
  ALNUM = 1 << 9,
  PAREN = 1 << 10,
  LETTER = 1 << 11,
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
    if (alnum || c == '.' || c == '-' || c == '_' || c == '/') k |= HOST;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')
      k |= ADDRESS;
    if (digit) k |= DIGIT;
    if (!(alnum || space || c == ',' || c == ':' || c == '+' || c == '-' || c == '.' || c == '(' ||
          c == ')' || c == '/' || c == '_'))
      k |= NOT_DATE;
    if (c == '<' || c == '>' || c == '"' || c == '@') k |= ENVELOPE;
    if (c == ';') k |= SEMICOLON;
    if (c == 'y' || c == 'Y' || c == 'f' || c == 'F') k |= KEY;
    if (alnum || space || c == '_' || c == '.' || c == ',' || c == ':' || c == '/' || c == '=' ||
        c == '+' || c == '-')
      k |= WORDS;
    if (alnum) k |= ALNUM;
    if (c == '(' || c == ')') k |= PAREN;
    if (lower || upper) k |= LETTER;
    t.of[c] = k;
  }
  return t;
}
static constexpr byte_classes classes = make_classes();

static uint16_t kind(char c) { return classes.of[static_cast<unsigned char>(c)]; }
static bool is(char c, uint16_t k) { return (kind(c) & k) != 0; }
static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// True when the text at 'at' is word (lower case, NUL-terminated) in any case.
static bool follows(byte_range f, uint32_t at, const char *word) {
  for (uint32_t i = 0; word[i]; ++i)
    if (at + i >= f.length || lower(f[at + i]) != word[i]) return false;
  return true;
}

// The most blanks a server writes between two of its words: a fold and
// the indent after it. A run that goes on past it is no server's, and
// reading no further keeps the many ')' of a client's comment from
// reading a long run of blanks in its prefix again each.
enum { WORDS_BLANKS_MAX = 64 };

// The same for a server's words, where a space stands for a run of blanks
// (a fold among them): where they end, or 0 when the text is not them. A
// space that ends them is met by one blank: the blanks after it are the
// text that follows, a client's ident or login, which may begin with any
// number of them.
static uint32_t words_at(byte_range f, uint32_t at, const char *words) {
  for (const char *w = words; *w; ++w) {
    if (*w == ' ' && w[1] == 0) return at < f.length && is(f[at], SPACE) ? at + 1 : 0;
    if (*w == ' ') {
      uint32_t from = at;
      while (at < f.length && at - from <= WORDS_BLANKS_MAX && is(f[at], SPACE)) ++at;
      if (at == from || at - from > WORDS_BLANKS_MAX) return 0;
    } else {
      if (at >= f.length || lower(f[at]) != *w) return 0;
      ++at;
    }
  }
  return at;
}

// True when the server's words end just before end, not below floor.
static bool words_before(byte_range f, uint32_t floor, uint32_t end, const char *words) {
  uint32_t at = end;
  for (uint32_t n = text_length(words); n > 0; --n) {
    const char w = words[n - 1];
    if (w == ' ') {
      uint32_t from = at;
      while (at > floor && from - at <= WORDS_BLANKS_MAX && is(f[at - 1], SPACE)) --at;
      if (at == from || from - at > WORDS_BLANKS_MAX) return false;
    } else {
      if (at == floor || lower(f[at - 1]) != w) return false;
      --at;
    }
  }
  return true;
}

// Text that is exactly a dotted IPv4 address (leading zeros allowed), in
// one pass: most relays are IPv4.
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

// Where the run of bytes of class k that ends just before end begins; the
// run is looked at for at most max + 1 bytes, not below floor.
static uint32_t run_back(byte_range f, uint32_t floor, uint32_t end, uint32_t max, uint16_t k) {
  uint32_t limit = end - floor > max + 1 ? end - max - 1 : floor;
  uint32_t p = end;
  while (p > limit && is(f[p - 1], k)) --p;
  return p;
}

bool writer_group(byte_range f, uint32_t floor, uint32_t close, relay_group *group) {
  // qmail and Exchange: '(' or an ident's '@', the address, ')'.
  uint32_t d = run_back(f, floor, close, RELAY_ADDRESS_MAX, ADDRESS);
  if (d < close) {
    if (d == floor || (f[d - 1] != '(' && f[d - 1] != '@')) return false;
    if (!address_read(byte_range(f.data + d, close - d), false, &group->addr)) return false;
    group->start = d - 1;
    return true;
  }
  // Postfix, Sendmail, Courier, Gmail, Exim: [ident '@'] rdns blanks "["
  // address "]" [blanks "(may be forged)"] ')', the name empty in
  // "([address])"; Sendmail's "(ident@[address])" too.
  static constexpr char forged[] = "(may be forged)";
  const uint32_t forged_length = sizeof forged - 1;
  uint32_t end = close;
  if (end - floor > forged_length &&
      bytes_compare_nocase(f.data + end - forged_length, forged_length, forged) == 0) {
    uint32_t b = run_back(f, floor, end - forged_length, WORDS_BLANKS_MAX, SPACE);
    if (b < end - forged_length) end = b;
  }
  if (end - floor < 2 || f[end - 1] != ']') return false;
  uint32_t bracket = end - 1;
  // "IPv6:" leaves "6:" in the run of address characters.
  d = run_back(f, floor, bracket, RELAY_ADDRESS_MAX + 2, ADDRESS);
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
  // What stands before the bracket is the reverse name and an ident, which
  // the client's DNS and ident service chose: only its last byte is looked
  // at, a blank or the group's '('.
  if (f[open - 1] != '(' && f[open - 1] != '@' && !is(f[open - 1], SPACE)) return false;
  group->start = is(f[open - 1], SPACE) ? open : open - 1;
  return true;
}

// By a prefix's letter after its '(': the shapes whose prefixes begin so.
struct shape_letters {
  uint32_t of[26];
};

static constexpr shape_letters make_shape_letters() {
  shape_letters t{};
  for (uint32_t i = 0; i < sizeof comment_shapes / sizeof comment_shapes[0]; ++i)
    t.of[comment_shapes[i].prefix[1] - 'a'] |= 1u << i;
  return t;
}

uint8_t writer_comment_at(byte_range f, uint32_t open) {
  if (open + 1 >= f.length) return COMMENT_NONE;
  // Every prefix starts "(" and a letter: most '(' are ruled out by it.
  const char first = lower(f[open + 1]);
  if (first < 'a' || first > 'z') return COMMENT_NONE;
  static constexpr shape_letters letters = make_shape_letters();
  for (uint32_t bits = letters.of[first - 'a']; bits; bits &= bits - 1) {
    const uint32_t i = static_cast<uint32_t>(__builtin_ctz(bits));
    if (words_at(f, open, comment_shapes[i].prefix)) return static_cast<uint8_t>(i);
  }
  return COMMENT_NONE;
}

uint32_t writer_comment_end(byte_range f, uint32_t open, uint8_t index) {
  const comment_shape &shape = comment_shapes[index];
  const uint32_t limit = f.length - open > shape.max ? open + shape.max : f.length;
  uint32_t i = words_at(f, open, shape.prefix);
  if (i == 0) return RELAY_NO_POSITION;
  switch (shape.content) {
    case comment_content::fixed: return i - 1;  // the prefix ends with its ')'
    case comment_content::digits: {
      uint32_t from = i;
      while (i < limit && is(f[i], DIGIT)) ++i;
      return i > from && i < limit && f[i] == ')' ? i : RELAY_NO_POSITION;
    }
    case comment_content::server_words: {
      // Words, and groups inside as deep as the shape allows.
      uint32_t depth = 0;
      bool any = false;
      for (; i < limit; ++i) {
        char c = f[i];
        if (c == '(') {
          if (++depth > shape.nesting) return RELAY_NO_POSITION;
        } else if (c == ')') {
          if (depth == 0) return any ? i : RELAY_NO_POSITION;
          --depth;
        } else if (!is(c, WORDS)) {
          return RELAY_NO_POSITION;
        }
        any = true;
      }
      return RELAY_NO_POSITION;
    }
    case comment_content::client_text: return RELAY_NO_POSITION;
  }
  return RELAY_NO_POSITION;
}

bool writer_comment_may_end(byte_range f, uint32_t open, uint8_t index, uint32_t close) {
  const comment_shape &shape = comment_shapes[index];
  if (shape.content != comment_content::client_text) return false;
  if (close <= open || close - open >= shape.max) return false;
  const uint32_t floor = words_at(f, open, shape.prefix);
  if (floor == 0 || close < floor) return false;
  // A suffix of ")" alone is met by any ')'; a longer one must not reach
  // back into the prefix.
  if (shape.suffix[0] == ')' && shape.suffix[1] == 0) return true;
  return words_before(f, floor, close + 1, shape.suffix) ||
         (shape.suffix2 && words_before(f, floor, close + 1, shape.suffix2));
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

uint32_t writer_literal(byte_range f, uint32_t p, ip_address *addr) {
  return p < f.length && f[p] == '[' ? bracket_read(f, p, addr) : 0;
}

// Past a ":port" at q, if there is one.
static uint32_t port_skip(byte_range f, uint32_t q) {
  if (q >= f.length || f[q] != ':') return q;
  uint32_t p = q + 1;
  while (p < f.length && p - q <= 5 && is(f[p], DIGIT)) ++p;
  return p > q + 1 && p - q <= 6 ? p : q;
}

// Blanks, then the word "by", at q.
static bool by_after(byte_range f, uint32_t q) {
  uint32_t r = q;
  while (r < f.length && r - q < WORDS_BLANKS_MAX && is(f[r], SPACE)) ++r;
  return r > q && f.length - r >= 2 && lower(f[r]) == 'b' && lower(f[r + 1]) == 'y' &&
         (r + 2 == f.length || token_blank_at(f, r + 2));
}

bool writer_opening(byte_range f, uint32_t floor, ip_address *addr, uint32_t *open) {
  if (floor >= f.length) return false;
  if (f[floor] == '[') {
    uint32_t q = bracket_read(f, floor, addr);
    if (q == 0) return false;
    q = port_skip(f, q);
    *open = q + 1;
    if (follows(f, q, " (helo=") || follows(f, q, " (port=") || follows(f, q, " (ident="))
      return true;
    *open = RELAY_NO_POSITION;
    return by_after(f, q);
  }
  uint32_t q = floor;
  const uint32_t limit = f.length - floor > RELAY_HOST_MAX ? floor + RELAY_HOST_MAX + 1 : f.length;
  while (q < limit && is(f[q], HOST)) ++q;
  if (q == floor || q - floor > RELAY_HOST_MAX || f.length - q < 3 || f[q] != ' ' ||
      f[q + 1] != '(' || f[q + 2] != '[')
    return false;
  *open = q + 1;
  q = bracket_read(f, q + 2, addr);
  if (q == 0) return false;
  q = port_skip(f, q);
  if (follows(f, q, " helo=") || follows(f, q, " ident=")) return true;
  return q < f.length && f[q] == ')' && by_after(f, q + 1);
}

bool writer_opens_exim_group(const char *p, uint32_t i, uint32_t end) {
  while (i < end && p[i] != ' ' && p[i] != '\t') ++i;
  while (i < end && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i == end || p[i] != '(') return false;
  for (uint32_t at = i + 1; at < end && p[at] != ')'; ++at) {
    if (p[at] != '=') continue;
    if (at - i > 4 && bytes_compare_nocase(p + at - 4, 4, "helo") == 0 &&
        (p[at - 5] == '(' || p[at - 5] == ' '))
      return true;
    if (at - i > 5 && bytes_compare_nocase(p + at - 5, 5, "ident") == 0 &&
        (p[at - 6] == '(' || p[at - 6] == ' '))
      return true;
  }
  return false;
}

// Words that open the client's text after a writer's "by", which then runs
// to the end of its line with nothing of the server's after it.
struct line_text {
  const char *writer;
  const char *word;  // lower case, matched in any case at a word's start
};
static constexpr line_text line_texts[] = {
    {"opensmtpd", "user="},  // "... auth=yes user=login"
};

bool writer_opens_line_text(byte_range f, const token &t) {
  if (t.kind != token_kind::word) return false;
  for (const line_text &l : line_texts)
    if (follows(f, t.start, l.word) && t.end - t.start >= text_length(l.word)) return true;
  return false;
}

struct protocol_name {
  const char *text;
  uint32_t length;
};
static constexpr protocol_name authenticated_protocols[] = {
    {"ESMTPA", 6}, {"ESMTPSA", 7}, {"LMTPA", 5}, {"LMTPSA", 6}, {"UTF8SMTPA", 9}, {"UTF8SMTPSA", 10},
};

enum {
  PROTOCOL_MAX = 10,
  CLAUSE_COMMENTS_MAX = 3,  // the server's comments after its host ("(Postfix)")
  CLAUSE_COMMENT_MAX = 128,
};

// A comment of the server's own inside a by-clause: '(' and words up to
// the ')' that closes it, nothing nested, at most CLAUSE_COMMENT_MAX bytes.
static bool clause_comment_skip(token_cursor &c, const token &open) {
  for (;;) {
    token t = token_next(c);
    if (t.end - open.start > CLAUSE_COMMENT_MAX) return false;
    if (t.kind == token_kind::close) return true;
    if (t.kind != token_kind::word && t.kind != token_kind::line_end) return false;
  }
}

const char *writer_protocol(const token_cursor &at_by) {
  token_cursor c = at_by;
  const byte_range f = c.field;
  token t = token_next(c);
  while (t.kind == token_kind::line_end) t = token_next(c);
  if (t.kind != token_kind::word || t.end - t.start > RELAY_HOST_MAX) return nullptr;
  // The host, its comments, "with", a comment of qmail's TLS patch, then
  // the protocol.
  bool with = false;
  for (int comments = 0;;) {
    t = token_next(c);
    while (t.kind == token_kind::line_end) t = token_next(c);
    if (t.kind == token_kind::open) {
      if (++comments > CLAUSE_COMMENTS_MAX + (with ? 1 : 0) || !clause_comment_skip(c, t))
        return nullptr;
      continue;
    }
    if (t.kind != token_kind::word) return nullptr;
    if (!with) {
      if (!token_text_is(f, t, "with")) return nullptr;
      with = true;
      comments = CLAUSE_COMMENTS_MAX;
      continue;
    }
    break;
  }
  const uint32_t n = t.end - t.start;
  if (n > PROTOCOL_MAX) return nullptr;
  for (uint32_t i = t.start; i < t.end; ++i)
    if (!is(f[i], ALNUM)) return nullptr;
  for (const protocol_name &name : authenticated_protocols)
    if (name.length == n && bytes_compare_nocase(f.data + t.start, n, name.text) == 0)
      return name.text;
  return nullptr;
}

// Dates.

// Reads the parts of a date from i to end, blanks between them.
struct date_scan {
  const char *p;
  uint32_t i, end;

  bool blank_at(uint32_t k) const {
    char c = p[k];
    return c == ' ' || c == '\t' || c == '\n' || (c == '\r' && k + 1 < end && p[k + 1] == '\n');
  }
  void blanks() {
    while (i < end && blank_at(i)) ++i;
  }
  [[nodiscard]] bool blanks_then() {
    uint32_t from = i;
    blanks();
    return i > from;
  }
  // Between low and high bytes of class k, and no more of them after.
  [[nodiscard]] bool run(uint16_t k, uint32_t low, uint32_t high) {
    uint32_t from = i;
    while (i < end && i - from < high && is(p[i], k)) ++i;
    return i - from >= low && (i == end || !is(p[i], k));
  }
  [[nodiscard]] bool byte(char c) {
    if (i == end || p[i] != c) return false;
    ++i;
    return true;
  }
  // HH:MM[:SS[.fraction]]
  [[nodiscard]] bool time() {
    if (!run(DIGIT, 1, 2) || !byte(':') || !run(DIGIT, 2, 2)) return false;
    if (byte(':')) {
      if (!run(DIGIT, 2, 2)) return false;
      if (byte('.') && !run(DIGIT, 1, 9)) return false;
    }
    return true;
  }
  // +hhmm, -hh:mm and the like, a name of up to five letters ("UT",
  // "CEST", "Z"), or a name and an offset ("GMT+1").
  [[nodiscard]] bool zone() {
    if (byte('+') || byte('-')) return offset();
    if (!run(LETTER, 1, 5)) return false;
    if (byte('+') || byte('-')) return offset();
    return true;
  }
  [[nodiscard]] bool offset() {
    if (!run(DIGIT, 1, 4)) return false;
    if (byte(':') && !run(DIGIT, 2, 2)) return false;
    return true;
  }
  // [Day[,]] (a name of three letters)
  void weekday() {
    uint32_t from = i;
    if (run(LETTER, 3, 3)) {
      (void)byte(',');
      blanks();
    } else {
      i = from;
    }
  }
};

// [Day,] D Mon YYYY HH:MM[:SS[.frac]] ZONE
static bool rfc5322_read(date_scan &d) {
  d.weekday();
  return d.run(DIGIT, 1, 2) && d.blanks_then() && d.run(LETTER, 3, 3) && d.blanks_then() &&
         d.run(DIGIT, 2, 4) && d.blanks_then() && d.time() && d.blanks_then() && d.zone();
}

// Day Mon D HH:MM:SS [ZONE] YYYY [ZONE]
static bool asctime_read(date_scan &d) {
  if (!d.run(LETTER, 3, 3) || !d.blanks_then() || !d.run(LETTER, 3, 3) || !d.blanks_then() ||
      !d.run(DIGIT, 1, 2) || !d.blanks_then() || !d.time() || !d.blanks_then())
    return false;
  uint32_t at = d.i;
  if (d.run(DIGIT, 4, 4)) {
    at = d.i;
    date_scan z = d;
    if (z.blanks_then() && z.zone()) d = z;
    else d.i = at;
    return true;
  }
  d.i = at;
  return d.zone() && d.blanks_then() && d.run(DIGIT, 4, 4);
}

// YYYY-MM-DD[T ]HH:MM[:SS[.frac]][ZONE]
static bool iso8601_read(date_scan &d) {
  if (!d.run(DIGIT, 4, 4) || !d.byte('-') || !d.run(DIGIT, 2, 2) || !d.byte('-') ||
      !d.run(DIGIT, 2, 2))
    return false;
  if (!d.byte('T') && !d.blanks_then()) return false;
  if (!d.time()) return false;
  uint32_t at = d.i;
  date_scan z = d;
  (void)z.blanks_then();
  if (z.zone()) d = z;
  else d.i = at;
  return true;
}

struct date_reader {
  date_form form;
  bool (*read)(date_scan &);
};
static constexpr date_reader date_readers[] = {
    {DATE_RFC5322, rfc5322_read}, {DATE_ASCTIME, asctime_read}, {DATE_ISO8601, iso8601_read}};

// The date forms any writer writes.
static constexpr uint8_t dates_written() {
  uint8_t forms = 0;
  for (const writer &w : writers) forms = static_cast<uint8_t>(forms | w.dates);
  return forms;
}

static bool in_comment(char c) {
  return is(c, ALNUM) || c == ' ' || c == '+' || c == '-' || c == ':' || c == '/' || c == '.' ||
         c == '_' || c == ',';
}

date_kind writer_date(const char *p, uint32_t i, uint32_t end) {
  constexpr uint8_t forms = dates_written();
  for (const date_reader &r : date_readers) {
    if (!(forms & r.form)) continue;
    date_scan d = {p, i, end};
    d.blanks();
    if (!r.read(d)) continue;
    d.blanks();
    if (d.i == end) return date_kind::plain;
    // A comment: the zone's name, "(UTC)", "(Etc/UTC)", "(W. Europe
    // Standard Time)".
    if (!d.byte('(')) continue;
    uint32_t from = d.i;
    while (d.i < end && d.i - from < 64 && in_comment(p[d.i])) ++d.i;
    if (d.i == from || !d.byte(')')) continue;
    // An address there is qmail's relay group after a reverse name that
    // ends with a date ("from x; 1 Jan 2026 00:00:00 -0000 (192.0.2.7)"):
    // no zone's comment is one.
    ip_address group;
    if (address_read(byte_range(p + from, d.i - 1 - from), false, &group)) continue;
    d.blanks();
    if (d.i == end) return date_kind::commented;
  }
  return date_kind::none;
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

static bool by_word_at(byte_range f, uint32_t floor, uint32_t i) {
  return i > floor && token_by_at(f, i);
}

uint32_t writer_tail(byte_range f, uint32_t floor, uint32_t *semicolon) {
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
  if (semicolon) *semicolon = static_cast<uint32_t>(p - 1 - base);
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
        if (at > floor && by_word_at(f, floor, at - 1)) {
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
