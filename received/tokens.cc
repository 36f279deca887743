/*
 * Splits a field into tokens in one forward pass, using a table of word-ending bytes built at
 * compile time. token_next skips spaces and tabs, classifies the byte it meets and moves the
 * cursor past the token. Parenthesis depth and the current line's "by" flags live in the cursor
 * between calls, so a copied cursor can read ahead without disturbing the original.
 */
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

void token_cursor_start(token_cursor &c, byte_range field, uint32_t from) {
  c.field = field;
  c.at = from;
  c.depth = 0;
  // Zero even when from is not, so the first line's range includes the bytes skipped before from.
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
    // A CR without an LF after it stays inside the word: "a\rb" is one word.
    if (p[i] != '\r' || (i + 1 < f.length && p[i + 1] == '\n')) break;
  }
  return i;
}

token token_next(token_cursor &c) {
  const byte_range f = c.field;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(f.data);
  token t;
  // Spaces and tabs between tokens (a line end is a token of its own).
  uint32_t at = c.at;
  while (at < f.length && (p[at] == ' ' || p[at] == '\t')) ++at;
  t.start = at;
  t.by = false;
  t.depth = 0;
  if (at == f.length) {
    c.at = at;
    t.kind = token_kind::end;
    t.end = at;
    t.blank_before = true;
    return t;
  }
  t.blank_before = at == 0 || token_blank_at(f, at - 1);
  const unsigned char ch = p[at];
  if (ends_word.of[ch]) {
    if (ch == '\n' || (ch == '\r' && at + 1 < f.length && p[at + 1] == '\n')) {
      // An LF, or the CR before one.
      c.at = at + (ch == '\r' ? 2 : 1);
      t.kind = token_kind::line_end;
      t.end = c.at;
      // Only line ends set these three members.
      t.line_start = c.line_start;
      t.line_starts_by = c.line_starts_by;
      t.line_ends_by = c.line_ends_by;
      c.line_start = c.at;
      c.line_first_word = true;
      c.line_starts_by = c.line_ends_by = false;
      return t;
    }
    if (ch != '\r') {
      c.at = at + 1;
      t.end = c.at;
      // Punctuation after "by" means the line no longer ends with it.
      c.line_ends_by = false;
      c.line_first_word = false;
      if (ch == ';') {
        t.kind = token_kind::semicolon;
      } else if (ch == '(') {
        t.kind = token_kind::open;
        t.depth = ++c.depth;
      } else {
        t.kind = token_kind::close;
        // The depth is taken before it drops: "(a(b))" closes 2, then 1.
        t.depth = c.depth;
        if (c.depth > 0) --c.depth;
      }
      return t;
    }
    // A lone CR begins a word.
  }
  t.kind = token_kind::word;
  // Starting one byte on keeps a lone CR from giving an empty word.
  t.end = word_end(f, at + 1);
  c.at = t.end;
  t.by = t.end - at == 2 && token_by_at(f, at);
  if (c.line_first_word) c.line_starts_by = t.by;
  c.line_first_word = false;
  c.line_ends_by = t.by;
  return t;
}
