// One forward pass over a field's tokens does all of it: it follows each
// relay group through the comments after it to a "by" (several ways at
// once where a comment with the client's text may end at more than one
// ')'), notes each "by" left unexplained and the protocol after each "by",
// and applies the end rule at each line end, stopping where the server's
// tail surely ends.
#include "field.h"

#include <string.h>

#include "header.h"
#include "search.h"
#include "tokens.h"
#include "writers.h"
#include "../support/text.h"

enum {
  CHAIN_MAX = 8,     // comments between a group and its "by"
  THREADS_MAX = 16,  // ways a chain is followed at once
  FIXED_ENDS_MAX = 8,
  // How far back from a line's end the ';' before its date may stand (a
  // date, its zone's comment and the fold before it).
  DATE_REACH = 128,
};

// Addresses read, in the field's order, each once.
struct reading_set {
  uint32_t count;
  bool overflow;
  ip_address addr[FIELD_READINGS_MAX];
  uint32_t at[FIELD_READINGS_MAX];  // where each was written

  void clear() {
    count = 0;
    overflow = false;
  }
  void add(const ip_address &a, uint32_t where) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!ip_address_equal(addr[i], a)) continue;
      if (where < at[i]) at[i] = where;
      return;
    }
    if (count == FIELD_READINGS_MAX) {
      overflow = true;
      return;
    }
    addr[count] = a;
    at[count++] = where;
  }
  void add(const reading_set &o) {
    for (uint32_t i = 0; i < o.count; ++i) add(o.addr[i], o.at[i]);
    overflow = overflow || o.overflow;
  }
};

// One way a chain from relay groups is followed: just past a group or a
// comment (after), inside a comment without client text that ends at
// until (comment), or inside one with client text that may end at any ')'
// up to until (client).
enum class chain : unsigned char { after, comment, client };

struct chain_thread {
  chain state;
  uint8_t shape;
  uint8_t comments;  // passed since the group
  uint32_t open;     // client: the earliest '(' of the comment followed this way
  uint32_t last_open;
  uint32_t until;
  reading_set found;
};

// What the end rule has seen so far.
struct end_state {
  uint32_t first_by;     // the first "by", or RELAY_NO_POSITION
  uint32_t by_line;      // a line after the first that starts with "by", or one
                         // that ends with it: where
  uint32_t semicolon;    // the last ';'
  uint32_t tail_begun;   // the end of the line that holds the first ';' after a "by"
  uint32_t may_end;      // the first line that may end the tail, or 0
  uint32_t sure_end;     // the first line that surely ends it, or 0
  bool joinable;         // a long line is followed by one that begins with a space
};

struct pass {
  byte_range f;
  uint32_t floor;
  bool protocols;
  chain_thread thread[THREADS_MAX];
  uint32_t threads;
  bool threads_overflow;
  reading_set all;    // groups that reach any "by"
  reading_set last;   // groups that reach the last "by" so far
  // How many of all there were at the line that may end the tail, and at
  // the end of the line with the first ';' after a "by" (all only grows),
  // and the "by"s before that line's end.
  uint32_t all_at_may, all_at_tail, bys_at_tail;
  bool may_taken;
  uint32_t bys;
  uint32_t last_by;
  // The field's first "by" outside parentheses (a server writes its own
  // so), and whether no group reaches it.
  uint32_t first_top_by;
  bool first_by_alone;
  bool all_authenticated;
  const char *protocol;
  bool stuck_any, stuck_last;
  // The ')' before the token now read, and whether a group or a comment
  // of the table explains it.
  bool after_close, close_explained;
  uint32_t fixed_end[FIXED_ENDS_MAX];
  uint32_t fixed_ends;
  uint32_t client_start[32];  // by shape: the last '(' of one, or RELAY_NO_POSITION
  // A comment with the client's text outgrew its shape's size on the line
  // it opened on: the table does not know it.
  bool outgrown;
  uint32_t line_start;  // where the line of the token now read begins
  // The first word after a "by" that opens text of the client's running to
  // its line's end (OpenSMTPD's "user="), in the field and on the line now
  // read, or RELAY_NO_POSITION.
  uint32_t line_text, line_text_here;
  // Exim's opening group: its '(' and the depth it opens.
  uint32_t exim_open, exim_depth;
  end_state end;
};

// Threads.

static void thread_drop(pass &p, uint32_t i) { p.thread[i] = p.thread[--p.threads]; }

// A thread in the state, merged with one already there.
static chain_thread *thread_in(pass &p, chain state, uint8_t shape, uint32_t until) {
  for (uint32_t i = 0; i < p.threads; ++i) {
    chain_thread &t = p.thread[i];
    if (t.state != state) continue;
    if (state == chain::comment && t.until != until) continue;
    if (state == chain::client && t.shape != shape) continue;
    return &t;
  }
  if (p.threads == THREADS_MAX) {
    p.threads_overflow = true;
    return nullptr;
  }
  chain_thread &t = p.thread[p.threads++];
  t.state = state;
  t.shape = shape;
  t.comments = CHAIN_MAX;
  t.open = t.last_open = RELAY_NO_POSITION;
  t.until = until;
  t.found.clear();
  return &t;
}

static void thread_join(pass &p, const chain_thread &from, chain state, uint8_t shape,
                        uint32_t open, uint32_t until, uint8_t comments) {
  chain_thread *t = thread_in(p, state, shape, until);
  if (!t) return;
  t->found.add(from.found);
  if (comments < t->comments) t->comments = comments;
  if (state == chain::client) {
    if (t->open == RELAY_NO_POSITION || open < t->open) t->open = open;
    if (t->last_open == RELAY_NO_POSITION || open > t->last_open) t->last_open = open;
    if (until > t->until || t->until == RELAY_NO_POSITION) t->until = until;
  }
}

static void threads_end_after(pass &p) {
  for (uint32_t i = 0; i < p.threads;)
    if (p.thread[i].state == chain::after) thread_drop(p, i);
    else ++i;
}

// A client comment's window: from the earliest '(' for its suffix, up to
// the latest '(' plus the shape's size for its end.
static bool client_may_end(const pass &p, const chain_thread &t, uint32_t close) {
  return writer_comment_may_end(p.f, t.open, t.shape, close) ||
         writer_comment_may_end(p.f, t.last_open, t.shape, close);
}

// Tokens.

static void on_open(pass &p, const token &tk) {
  const uint32_t at = tk.start;
  if (at == p.exim_open) p.exim_depth = tk.depth;
  uint8_t shape = writer_comment_at(p.f, at);
  uint32_t end = RELAY_NO_POSITION;
  if (shape != COMMENT_NONE) {
    if (comment_shapes[shape].content == comment_content::client_text) {
      p.client_start[shape] = at;
    } else {
      end = writer_comment_end(p.f, at, shape);
      if (end == RELAY_NO_POSITION) shape = COMMENT_NONE;
      else if (p.fixed_ends < FIXED_ENDS_MAX) p.fixed_end[p.fixed_ends++] = end;
    }
  }
  // Threads past a group or a comment go into a comment of the table, or end.
  for (uint32_t i = 0; i < p.threads;) {
    chain_thread t = p.thread[i];
    if (t.state != chain::after) {
      ++i;
      continue;
    }
    thread_drop(p, i);
    if (shape == COMMENT_NONE || t.comments + 1 > CHAIN_MAX) continue;
    const comment_shape &s = comment_shapes[shape];
    const uint8_t comments = static_cast<uint8_t>(t.comments + 1);
    if (s.content == comment_content::client_text)
      thread_join(p, t, chain::client, shape, at, at + s.max - 1, comments);
    else
      thread_join(p, t, chain::comment, shape, at, end, comments);
  }
}

static void on_close(pass &p, const token &tk) {
  const uint32_t q = tk.start;
  bool explained = false;
  // What may end here: a comment without client text, one with it, Exim's group.
  for (uint32_t i = 0; i < p.fixed_ends; ++i) {
    if (p.fixed_end[i] != q) continue;
    explained = true;
    p.fixed_end[i] = p.fixed_end[--p.fixed_ends];
    break;
  }
  for (uint32_t s = 0; s < comment_shape_count && !explained; ++s)
    explained = p.client_start[s] != RELAY_NO_POSITION &&
                writer_comment_may_end(p.f, p.client_start[s], static_cast<uint8_t>(s), q);
  if (p.exim_depth != 0 && tk.depth == p.exim_depth) {
    explained = true;
    p.exim_depth = 0;
  }
  // Threads: one past a group or a comment meets a ')' and ends; one in a
  // comment passes it, or goes on past it when it may end there.
  threads_end_after(p);
  const uint32_t threads = p.threads;
  for (uint32_t i = 0; i < threads && i < p.threads;) {
    chain_thread t = p.thread[i];
    if (t.state == chain::comment && t.until == q) {
      thread_drop(p, i);
      thread_join(p, t, chain::after, 0, 0, 0, t.comments);
      continue;
    }
    if (t.state == chain::client) {
      if (q > t.until) {
        // The client's text comes on one line: a comment that opened on an
        // earlier one has ended. One longer than its shape on its own line
        // may end at any ')' there.
        if (t.last_open < p.line_start) {
          thread_drop(p, i);
          continue;
        }
        p.outgrown = true;
        thread_join(p, t, chain::after, 0, 0, 0, t.comments);
      } else if (client_may_end(p, t, q)) {
        thread_join(p, t, chain::after, 0, 0, 0, t.comments);
      }
    }
    ++i;
  }
  relay_group g;
  if (writer_group(p.f, p.floor, q, &g)) {
    explained = true;
    chain_thread *t = thread_in(p, chain::after, 0, 0);
    if (t) {
      t->found.add(g.addr, g.start);
      t->comments = 0;
    }
  }
  p.after_close = true;
  p.close_explained = explained;
}

static void on_by(pass &p, const token &tk, const token_cursor &c) {
  // Every group that reaches this "by".
  p.last.clear();
  for (uint32_t i = 0; i < p.threads; ++i)
    if (p.thread[i].state == chain::after) p.last.add(p.thread[i].found);
  p.all.add(p.last);
  threads_end_after(p);
  // A "by" right after a ')' that nothing explains may be the server's: its
  // group was not understood.
  p.stuck_last = p.after_close && !p.close_explained;
  p.stuck_any = p.stuck_any || p.stuck_last;
  if (p.protocols) {
    const char *protocol = writer_protocol(c);
    if (!protocol || (p.protocol && protocol != p.protocol)) p.all_authenticated = false;
    if (!p.protocol) p.protocol = protocol;
  }
  if (p.end.first_by == RELAY_NO_POSITION) p.end.first_by = tk.start;
  if (p.first_top_by == RELAY_NO_POSITION && c.depth == 0) {
    p.first_top_by = tk.start;
    p.first_by_alone = p.last.count == 0;
  }
  p.last_by = tk.start;
  ++p.bys;
}

// The end rule, at the end of each line but the field's last. A server
// writes the client's text (HELO, ident, envelope, login) without line
// ends, as it came on one SMTP line, and after some text of its own on its
// line. Where a client's text ends a line the server closes it with a ')'
// or a '>', which a date can end with only in its comment. So a line that
// a date ends, after a ';' that follows a "by", ends the server's tail:
//
//   plain-date       a date without a comment: surely
//   after-by-line    a date with a comment, after a line that starts or
//                    ends with "by" before the ';' (the client's text after
//                    that "by" is an envelope address, closed by '>' or
//                    followed by the ';'): surely
//   own-line         a date with a comment on a line after its ';'
//                    (servers fold before their own words): surely
//   after-by         a date with a comment on a line after the first, after
//                    a "by" (the client's text would have held its "by" and
//                    ';' on its own line): surely
//   first-line       a date with a comment on the first line, which does not
//                    open a group like Exim's (Exim writes the client's HELO
//                    and ident last there, before its ')'): surely
//   exim-first-line  the same on a first line that opens Exim's group: it may
//   client-line      a date with a comment on a line where a comment of the
//                    table with the client's text opened (a login, a
//                    certificate name, Courier's AUTH or IDENT, which the
//                    server closes on that line): it may, whatever the
//                    clauses above say
//   line-text        a date, with a comment or not, after text of the
//                    client's that opens before its ';' and runs to the
//                    line's end unclosed (OpenSMTPD's "user=login"): it may
//   long-line        a line of LONG_LINE bytes or more, which a relay may
//                    have broken anywhere, the client's text too: it may,
//                    where any clause above would have it end
//
// A field whose tail ends in no such line is read whole; lines after the
// one that holds its first ';' after a "by" may then be the message's.
// Exchange writes its "by" in the middle or at the end of a line and takes
// only a domain name or an address literal, without blanks, as the HELO. A
// server that folds by width inside the client's text (a certificate name
// with blanks) can be misread; none of the common ones does.
static void on_line_end(pass &p, const token &tk) {
  end_state &e = p.end;
  const byte_range f = p.f;
  const uint32_t at = tk.line_start, end = tk.end;
  const bool first = at == 0;
  if (!first && e.by_line == RELAY_NO_POSITION && tk.line_starts_by) e.by_line = at;
  if (e.by_line == RELAY_NO_POSITION && tk.line_ends_by) e.by_line = p.last_by;
  const uint32_t length = end - 1 - at;  // without the LF
  const bool long_line = length >= LONG_LINE;
  if (long_line && end < f.length && f[end] == ' ') e.joinable = true;
  const bool by_before = e.first_by != RELAY_NO_POSITION && e.first_by < e.semicolon;
  if (e.semicolon == RELAY_NO_POSITION || !by_before) return;
  if (e.tail_begun == 0) e.tail_begun = end;
  if (end - e.semicolon > DATE_REACH) return;
  date_kind date = writer_date(f.data, e.semicolon + 1, end);
  if (date == date_kind::none) return;
  const bool by_line_first = e.by_line != RELAY_NO_POSITION && e.by_line < e.semicolon;
  bool sure = date == date_kind::plain;
  bool may = false;
  if (date == date_kind::commented) {
    const bool exim_first = first && writer_opens_exim_group(f.data, p.floor, end);
    bool client_line = false;
    for (uint32_t s = 0; s < comment_shape_count; ++s)
      if (p.client_start[s] != RELAY_NO_POSITION && p.client_start[s] >= at) client_line = true;
    sure = !client_line && (by_line_first || e.semicolon < at || (!first && e.first_by < at) ||
                            (first && !exim_first));
    may = exim_first || client_line;
  }
  if (p.line_text_here < e.semicolon) {
    sure = false;
    may = true;
  }
  if (sure && !long_line) {
    e.sure_end = end;
    return;
  }
  if ((sure || may) && e.may_end == 0) e.may_end = end;
}

// The first line's address literals and the older search's addresses: the
// readings of a shape not known.
static void fallback_add(byte_range f, reading_set &r) {
  uint32_t newline = byte_find(f.data, f.length, '\n');
  uint32_t length = newline < f.length ? newline + 1 : f.length;
  relay_search s;
  relay_search_start(&s, f.data, length, true);
  ip_address a;
  while (relay_search_next(&s, &a)) r.add(a, s.position + 1);
  const uint32_t floor = RECEIVED_FROM_LENGTH;
  for (uint32_t i = floor; i < length; ++i) {
    if (f[i] != '[') continue;
    uint32_t past = writer_literal(f, i, &a);
    if (past) r.add(a, i);
  }
}

// The field's order: by where each reading was written.
static void readings_order(reading_set &r) {
  for (uint32_t i = 1; i < r.count; ++i)
    for (uint32_t j = i; j > 0 && r.at[j] < r.at[j - 1]; --j) {
      ip_address a = r.addr[j];
      r.addr[j] = r.addr[j - 1];
      r.addr[j - 1] = a;
      uint32_t w = r.at[j];
      r.at[j] = r.at[j - 1];
      r.at[j - 1] = w;
    }
}

// What one reading of the field (as it came, or with breaks undone) gives.
// With breaks undone (joined), a line of LONG_LINE bytes or more that no
// relay broke is joined with the line after it, which may be the message's
// first: no "by" there is surely the server's last.
struct field_view {
  reading_set found;
  bool doubt;       // no certain relay even when found holds one address
  bool maybe_none;  // the "by" that may be the server's has no group: it may have
                    // written no relay, and every reading may be the client's
  bool authentic;   // protocol may stand
  const char *protocol;
  bool joinable;
  bool overflow;
};

static field_view view_read(byte_range f, bool protocols, bool joined) {
  static_assert(sizeof(pass::client_start) / sizeof(uint32_t) >= 32, "a slot for every shape");
  pass p;
  p.f = f;
  p.floor = RECEIVED_FROM_LENGTH;
  p.protocols = protocols;
  p.threads = 0;
  p.threads_overflow = false;
  p.all.clear();
  p.last.clear();
  p.all_at_may = p.all_at_tail = p.bys_at_tail = 0;
  p.may_taken = false;
  p.bys = 0;
  p.last_by = RELAY_NO_POSITION;
  p.first_top_by = RELAY_NO_POSITION;
  p.first_by_alone = false;
  p.all_authenticated = true;
  p.protocol = nullptr;
  p.stuck_any = p.stuck_last = false;
  p.after_close = p.close_explained = false;
  p.fixed_ends = 0;
  for (uint32_t s = 0; s < comment_shape_count; ++s) p.client_start[s] = RELAY_NO_POSITION;
  p.outgrown = false;
  p.line_start = 0;
  p.line_text = p.line_text_here = RELAY_NO_POSITION;
  p.exim_depth = 0;
  p.end = {RELAY_NO_POSITION, RELAY_NO_POSITION, RELAY_NO_POSITION, 0, 0, 0, false};

  reading_set opening;
  opening.clear();
  ip_address addr;
  if (writer_opening(f, p.floor, &addr, &p.exim_open)) opening.add(addr, p.floor);
  else p.exim_open = RELAY_NO_POSITION;

  token_cursor c;
  token_cursor_start(c, f, p.floor);
  uint32_t extent = f.length;
  for (;;) {
    token tk = token_next(c);
    if (tk.kind == token_kind::end) break;
    switch (tk.kind) {
      case token_kind::open: on_open(p, tk); break;
      case token_kind::close: on_close(p, tk); continue;
      case token_kind::word:
        if (tk.by) {
          on_by(p, tk, c);
        } else {
          threads_end_after(p);
          if (p.bys > 0 && p.line_text_here == RELAY_NO_POSITION && writer_opens_line_text(f, tk)) {
            p.line_text_here = tk.start;
            if (p.line_text == RELAY_NO_POSITION) p.line_text = tk.start;
          }
        }
        break;
      case token_kind::semicolon:
        threads_end_after(p);
        p.end.semicolon = tk.start;
        break;
      case token_kind::line_end: {
        const bool begun = p.end.tail_begun != 0;
        on_line_end(p, tk);
        if (!begun && p.end.tail_begun != 0) {
          p.all_at_tail = p.all.count;
          p.bys_at_tail = p.bys;
        }
        if (p.end.may_end != 0 && !p.may_taken) {
          p.all_at_may = p.all.count;
          p.may_taken = true;
        }
        if (p.end.sure_end != 0) {
          extent = p.end.sure_end;
          break;
        }
        p.line_start = tk.end;
        p.line_text_here = RELAY_NO_POSITION;
        continue;  // a line end keeps what came before it
      }
      default: break;
    }
    if (p.end.sure_end != 0) break;
    p.after_close = false;
  }
  // Lines after the first that holds a ';' after a "by", up to the one
  // that ends the tail, may be the message's when the server's date there
  // was not one the table knows: a "by" among them is in doubt.
  if (p.end.tail_begun != 0 && p.end.tail_begun < extent && p.bys > p.bys_at_tail &&
      (!p.may_taken || p.end.tail_begun < p.end.may_end)) {
    p.may_taken = true;
    p.all_at_may = p.all_at_tail;
    p.end.may_end = p.end.tail_begun;
  }
  const bool maybe_lines = p.may_taken && p.end.may_end < extent;

  field_view v;
  v.found.clear();
  v.joinable = p.end.joinable;
  v.doubt = false;
  v.maybe_none = false;
  v.protocol = p.protocol;
  v.authentic = p.bys > 0 && p.all_authenticated && p.protocol;
  // The true "by" is the last one when nothing of the client's follows it,
  // nor stands before it on a line the client's text runs to the end of.
  const bool clean = !joined && !maybe_lines && p.bys > 0 &&
                     (p.line_text == RELAY_NO_POSITION || p.line_text > p.last_by) &&
                     writer_tail(f.first(extent), p.floor) == p.last_by;
  bool unknown = false;
  const bool clean_read = clean && !p.stuck_last && (p.last.count > 0 || opening.count > 0);
  if (clean_read) {
    v.found.add(p.last);
    v.found.add(opening);
  } else {
    v.found.add(p.all);
    v.found.add(opening);
    if (p.stuck_any || v.found.count == 0) {
      unknown = true;
      reading_set first;
      first.clear();
      fallback_add(f, first);
      v.found.add(first);
      p.all_at_may += first.count;
      // A shape the table does not explain: no certain relay.
      v.doubt = p.stuck_any;
    }
  }
  if (maybe_lines) {
    // What only the lines that may be the message's gave is never the relay alone.
    if (p.all_at_may == 0 && opening.count == 0) v.doubt = true;
  }
  if (p.outgrown) v.doubt = true;
  // No group before the field's first "by" outside parentheses, which may
  // be its server's: a server that writes no relay (a reinjection of the
  // site's own, "from Debian-exim by mx with local-bsmtp (envelope-from
  // <...>)") may have written it, and what stands after it, the client's
  // envelope, gave the readings there. None of them is surely the relay,
  // and the field may name none.
  if (p.first_by_alone && opening.count == 0 && !clean_read)
    for (uint32_t i = 0; i < v.found.count; ++i)
      if (v.found.at[i] > p.first_top_by) {
        v.doubt = true;
        v.maybe_none = true;
      }
  v.authentic = v.authentic && !unknown;
  v.overflow = v.found.overflow || p.threads_overflow;
  readings_order(v.found);
  return v;
}

// The field with each break a relay may have made undone: a line end and
// the space after it, after a line of LONG_LINE bytes or more.
static bool joined_copy(byte_range f, dynstr &to) {
  to.length = 0;
  uint32_t at = 0;
  while (at < f.length) {
    uint32_t newline = byte_find(f.data + at, f.length - at, '\n');
    uint32_t end = at + newline + 1;
    if (end > f.length) end = f.length;
    uint32_t keep = end - at;
    bool broken = newline >= LONG_LINE && end < f.length && f[end] == ' ';
    if (broken) {
      keep = newline;  // drop the LF (and the CR before it)
      if (keep > 0 && f[at + keep - 1] == '\r') --keep;
    }
    if (!dynstr_append_bytes(&to, f.data + at, keep)) return false;
    at = broken ? end + 1 : end;
  }
  return true;
}

// A hop of the finding with no reading yet, nothing authenticated and
// nothing in doubt.
static received_hop hop_empty(hop_finding finding) {
  received_hop hop;
  hop.finding = finding;
  hop.count = 0;
  hop.auth_protocol = nullptr;
  hop.maybe_none = false;
  return hop;
}

static received_hop hop_of(const field_view &v) {
  if (v.overflow) return hop_empty(hop_finding::overfull);
  received_hop hop = hop_empty(hop_finding::none);
  hop.count = static_cast<uint8_t>(v.found.count);
  for (uint32_t i = 0; i < v.found.count; ++i) hop.reading[i] = v.found.addr[i];
  if (v.found.count == 1 && !v.doubt) {
    hop.finding = hop_finding::relay;
    if (v.authentic) hop.auth_protocol = v.protocol;
  } else if (v.found.count > 0) {
    hop.finding = hop_finding::readings;
    hop.maybe_none = v.maybe_none;
  }
  return hop;
}

// The common field, read without the pass: one group right before the last
// "by", the tail from that "by" on all the server's (with the field's one
// ';', and no "by" after it), no '(' that opens a comment of the table and
// no '=' before that group, no line a relay may have broken, and (for the
// protocol) no other "by". The pass would find that group alone before that
// "by", with nothing to end the field early and nothing in doubt, and give
// the same: the group's address and the Exim opening's (the fuzz target
// field_paths holds the two to it).
#ifndef FIELD_FULL_ONLY
static bool simple_read(byte_range f, bool protocols, received_hop &hop) {
  const uint32_t floor = RECEIVED_FROM_LENGTH;
  const char *p = f.data;
  uint32_t semicolon;
  const uint32_t by = writer_tail(f, floor, &semicolon);
  if (by == RELAY_NO_POSITION) return false;
  uint32_t q = by;
  while (q > floor && token_blank_at(f, q - 1)) --q;
  if (q == floor || p[q - 1] != ')') return false;
  // The tail from the "by" on holds the field's one ';' and is the
  // server's: before the group's ')' no ';', no '(' that opens a comment of
  // the table, no '=' (OpenSMTPD's "user=" opens a login that runs to its
  // line's end, after its "by"), and no line of LONG_LINE bytes or more in
  // the whole field.
  if (f.length - by >= LONG_LINE) return false;
  uint32_t line = 0, first_end = RELAY_NO_POSITION;
  for (uint32_t at = floor;; ++at) {
    at = marks_find<';', '(', '\n', '='>(p, at, q);
    if (at == q) break;
    if (p[at] == '\n') {
      if (at - line >= LONG_LINE) return false;
      if (first_end == RELAY_NO_POSITION) first_end = at;
      line = at + 1;
    } else if (p[at] == ';' || p[at] == '=' || writer_comment_at(f, at) != COMMENT_NONE) {
      return false;
    }
  }
  // From the group's ')' on: only blanks up to the "by", and after it
  // writer_tail left one ';', the one at semicolon.
  bool group_line = true;  // the line the group ends on, which the tail may go on
  for (uint32_t at = q;; ++at) {
    at = marks_find<'\n'>(p, at, f.length);
    if (at == f.length) break;
    if (group_line) {
      if (at - line >= LONG_LINE) return false;
      group_line = false;
    }
    if (first_end == RELAY_NO_POSITION) {
      first_end = at;
      // A field written on one line that lines follow may end at its first
      // line (Exim's, a client's HELO as it): the pass reads such a field
      // in doubt.
      if (semicolon < at && at + 1 < f.length) return false;
    }
    // The field ends where the end rule ends it: no line after the ';' but
    // its last ends a date.
    if (at > semicolon && at + 1 < f.length &&
        writer_date(p, semicolon + 1, at + 1) != date_kind::none)
      return false;
  }
  if (group_line && f.length - line >= LONG_LINE) return false;
  // writer_tail finds the last "by" before the ';': none may follow it.
  for (uint32_t i = semicolon + 1;; ++i) {
    i = marks_find<'b'>(p, i, f.length, true);
    if (i + 1 >= f.length) break;
    if (token_by_at(f, i)) return false;
  }
  relay_group g;
  if (!writer_group(f, floor, q - 1, &g)) return false;
  const char *protocol = nullptr;
  if (protocols) {
    for (uint32_t i = floor; i + 1 < by; ++i)
      if (token_by_at(f, i)) return false;
    token_cursor c;
    token_cursor_start(c, f, by);
    (void)token_next(c);
    protocol = writer_protocol(c);
  }
  ip_address opening;
  uint32_t exim_open;
  const bool exim = writer_opening(f, floor, &opening, &exim_open);
  if (exim && !ip_address_equal(opening, g.addr)) {
    hop = hop_empty(hop_finding::readings);
    hop.count = 2;
    hop.reading[0] = opening;
    hop.reading[1] = g.addr;
    return true;
  }
  hop = hop_empty(hop_finding::relay);
  hop.count = 1;
  hop.reading[0] = g.addr;
  hop.auth_protocol = protocol;
  return true;
}
#endif

static received_hop field_relay(byte_range f, dynstr &scratch, bool protocols) {
  const uint32_t floor = RECEIVED_FROM_LENGTH;
  if (f.length < floor || memcmp(f.data, RECEIVED_FROM, floor) != 0)
    return hop_empty(hop_finding::none);
#ifndef FIELD_FULL_ONLY
  received_hop simple;
  if (simple_read(f, protocols, simple)) return simple;
#endif
  field_view v = view_read(f, protocols, false);
  received_hop hop = hop_of(v);
  if (!v.joinable || hop.finding == hop_finding::overfull) return hop;
  // Both readings count: the field as it came, and as it was written.
  if (!joined_copy(f, scratch)) return hop_empty(hop_finding::out_of_memory);
  field_view w = view_read(dynstr_range(scratch), protocols, true);
  received_hop other = hop_of(w);
  if (other.finding == hop_finding::overfull) return other;
  if (other.finding == hop_finding::none) return hop;
  if (hop.finding == hop_finding::none) {
    other.auth_protocol = nullptr;
    return other;
  }
  field_view both = v;
  both.found.add(w.found);
  both.doubt = v.doubt || w.doubt;
  both.maybe_none = v.maybe_none || w.maybe_none;
  both.authentic = v.authentic && w.authentic && v.protocol == w.protocol;
  both.overflow = both.found.overflow;
  readings_order(both.found);
  return hop_of(both);
}

received_hop received_field_relay(byte_range field, dynstr &scratch) {
  return field_relay(field, scratch, true);
}

received_hop received_field_address(byte_range field, dynstr &scratch) {
  return field_relay(field, scratch, false);
}

uint32_t hop_readings_format(char *to, const received_hop &hop) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < hop.count; ++i) {
    if (i > 0) {
      to[n++] = ',';
      to[n++] = ' ';
    }
    n += ip_address_format(to + n, hop.reading[i]);
  }
  return n;
}
