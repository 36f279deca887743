// What a DNS list's A answer means, and the answer filters of -A, -a and -C
// ("zone=CODES").
//
// Lists answer a listed address with an address in 127.0.0.0/8, and some
// encode in it what they found. Answers in 127.255.255.0/24 are the list's
// own error codes (bad query, queried through a public resolver, over
// quota): they say nothing about the address. An answer outside 127.0.0.0/8
// is no list answer at all (a resolver that rewrites "no such name" into an
// advertising address gives one).
//
//   a_answer_classify     what the addresses of one answer mean under a
//                         filter (a range without data: none): listed with the
//                         lowest code that counts; else a list error with its
//                         lowest code; else not listed, telling why, with the
//                         lowest address of that kind (answers come in any
//                         order: the same answer means the same)
//   answer_filter_valid   true when CODES is a comma-separated list of
//                         addresses and a.b.c.d-a.b.c.e ranges, none empty,
//                         no range reversed
//   answer_filter_match   true when code is one of the filter's codes
#ifndef CHECKER_ANSWER_H
#define CHECKER_ANSWER_H

#include "../support/number.h"
#include "../support/range.h"

enum class a_answer : unsigned char {
  none,           // no address at all
  listed,         // a list code that counts
  not_in_filter,  // list codes, none of them in the filter
  not_list,       // only addresses outside 127.0.0.0/8
  list_error,     // an error code in 127.255.255.0/24 and nothing listed
};

struct a_meaning {
  a_answer kind;
  ipv4_addr code;  // the code that decided (kind none: 0.0.0.0)
};

[[nodiscard]] a_meaning a_answer_classify(byte_range addresses, byte_range filter);
[[nodiscard]] bool answer_filter_valid(byte_range codes);
[[nodiscard]] bool answer_filter_match(byte_range codes, const ipv4_addr &code);

#endif
