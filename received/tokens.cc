#include "tokens.h"

// Bytes that end a word: blanks (a CR only before an LF), '(', ')', ';'.
struct word_ends {
  bool of[256];
};

static constexpr word_ends make_word_ends() {
  word_ends t{};
  const char ends[] = " \t\n\r();";
  for (const char *c = ends; *c; ++c) t.of[static_cast<unsigned char>(*c)] = true;
  return t;
}
static constexpr word_ends ends_word = make_word_ends();

bool token_blank_at(byte_range f, uint32_t i) {
  char c = f[i];
  return c == ' ' || c == '\t' || c == '\n' || (c == '\r' && i + 1 < f.length && f[i + 1] == '\n');
}

void token_cursor_start(token_cursor &c, byte_range field, uint32_t from) {
  c.field = field;
  c.at = from;
  c.depth = 0;
  c.line_start = 0;
  c.line_first_word = true;
  c.line_starts_by = false;
  c.line_ends_by = false;
}

// Where the word from i ends.
static uint32_t word_end(byte_range f, uint32_t i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(f.data);
  for (; i < f.length; ++i) {
    if (!ends_word.of[p[i]]) continue;
    if (p[i] != '\r' || (i + 1 < f.length && p[i + 1] == '\n')) break;
  }
  return i;
}

token token_next(token_cursor &c) {
  const byte_range f = c.field;
  token t{};
  // Spaces and tabs between tokens (a line end is a token of its own).
  while (c.at < f.length && (f[c.at] == ' ' || f[c.at] == '\t')) ++c.at;
  t.start = c.at;
  t.blank_before = c.at == 0 || token_blank_at(f, c.at - 1);
  if (c.at == f.length) {
    t.kind = token_kind::end;
    t.end = c.at;
    return t;
  }
  char ch = f[c.at];
  if (ch == '\n' || (ch == '\r' && token_blank_at(f, c.at))) {
    // An LF, or the CR before one (a lone CR is a word byte).
    c.at += ch == '\r' ? 2 : 1;
    t.kind = token_kind::line_end;
    t.end = c.at;
    t.line_start = c.line_start;
    t.line_starts_by = c.line_starts_by;
    t.line_ends_by = c.line_ends_by;
    c.line_start = c.at;
    c.line_first_word = true;
    c.line_starts_by = c.line_ends_by = false;
    return t;
  }
  if (ch == '(' || ch == ')' || ch == ';') {
    ++c.at;
    t.end = c.at;
    c.line_ends_by = false;
    c.line_first_word = false;
    if (ch == ';') {
      t.kind = token_kind::semicolon;
    } else if (ch == '(') {
      t.kind = token_kind::open;
      t.depth = ++c.depth;
    } else {
      t.kind = token_kind::close;
      t.depth = c.depth;
      if (c.depth > 0) --c.depth;
    }
    return t;
  }
  t.kind = token_kind::word;
  t.end = word_end(f, c.at);
  c.at = t.end;
  t.by = t.end - t.start == 2 && (f[t.start] | 0x20) == 'b' && (f[t.start + 1] | 0x20) == 'y' &&
         t.blank_before && (t.end == f.length || token_blank_at(f, t.end));
  if (c.line_first_word) c.line_starts_by = t.by;
  c.line_first_word = false;
  c.line_ends_by = t.by;
  return t;
}
