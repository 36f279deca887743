// The tokens of one Received field, read forward once: words, parentheses
// with the depth they open or close, ';', and line ends with what their line
// starts and ends with. This is the one place that says what a blank is, how
// parentheses pair and which word is the word "by"; every reader of a field
// takes them from here.
//
//   token_cursor_start  a cursor over the field from its byte from (the
//                       from-part, after "Received: from ")
//   token_next          the next token; token_kind::end past the field
//   token_blank_at      true when the byte at i is a blank: a space, a tab,
//                       a line end, or a CR right before one (a CR alone is a
//                       byte a client may have sent, part of a word)
//   token_by_at         true when the word "by" starts at i (the field's
//                       start counts as a blank before it): for readers
//                       that look for it without the cursor
//   token_text_is       true when the token's bytes are word (lower case) in
//                       any case
//
// A word is a run of bytes that are neither blanks, '(', ')' nor ';'. The
// word "by" is "by" in any case with a blank before and after it (or the
// field's end after it): "(by", "hobby", "by;" are not. A ')' that no '('
// opened closes depth 0; parentheses are paired by depth alone, so text a
// client wrote can unbalance them, and readers that meet client text must
// not trust the pairing past it. A line end is an LF, with the CR before it.
#ifndef RECEIVED_TOKENS_H
#define RECEIVED_TOKENS_H

#include <stdint.h>

#include "../support/range.h"

enum class token_kind : unsigned char { word, open, close, semicolon, line_end, end };

struct token {
  token_kind kind;
  bool by;            // a word: the word "by"
  bool blank_before;  // a blank or the from-part's start comes right before it
  uint32_t start;     // its bytes: [start, end)
  uint32_t end;
  uint32_t depth;     // open: the depth inside it (1 for an outermost '(');
                      // close: the depth it closes (0: nothing opened it)
  // A line end: where its line began, and whether the line's first and last
  // words were "by".
  uint32_t line_start;
  bool line_starts_by;
  bool line_ends_by;
};

struct token_cursor {
  byte_range field;
  uint32_t at;
  uint32_t depth;
  uint32_t line_start;
  bool line_first_word;  // no word yet on this line
  bool line_starts_by;
  bool line_ends_by;     // the line's last word so far is "by"
};

void token_cursor_start(token_cursor &c, byte_range field, uint32_t from);
[[nodiscard]] token token_next(token_cursor &c);
inline bool token_blank_at(byte_range f, uint32_t i) {
  const char c = f[i];
  return c == ' ' || c == '\t' || c == '\n' || (c == '\r' && i + 1 < f.length && f[i + 1] == '\n');
}

inline bool token_by_at(byte_range f, uint32_t i) {
  return i + 2 <= f.length && (f[i] | 0x20) == 'b' && (f[i + 1] | 0x20) == 'y' &&
         (i == 0 || token_blank_at(f, i - 1)) && (i + 2 == f.length || token_blank_at(f, i + 2));
}

template <uint32_t N>
bool token_text_is(byte_range field, const token &t, const char (&word)[N]) {
  if (t.end - t.start != N - 1) return false;
  for (uint32_t i = 0; i < N - 1; ++i) {
    char c = field[t.start + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) != word[i]) return false;
  }
  return true;
}

#endif
