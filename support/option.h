// Single-letter command-line options, one per call, read by a parser that
// the caller owns (a fresh one starts at argv[1]).
//
//   option_next   next option letter; '?' for an unknown letter or a missing
//                 argument (after writing the parser's message line to
//                 error_stream, unless messages is off); -1 when the options
//                 are over, with index on the first operand (or argc)
//   option_scan   the same step without any message
//
// A letter followed by ':' in the option string takes an argument, found in
// the rest of its word or in the next word (argument points to it).
#ifndef SUPPORT_OPTION_H
#define SUPPORT_OPTION_H

enum { OPTION_END = -1, OPTION_PROBLEM = '?' };

struct option_parser {
  int index = 1;                       // the word being read
  int offset = 0;                      // the next letter's place in it, 0 at its start
  const char *argument = nullptr;      // the last letter's argument, or null
  int problem = 0;                     // the letter of the last '?'
  bool messages = true;                // option_next writes its message lines
  const char *program_name = nullptr;  // their first word; null: argv[0]'s last part
};

[[nodiscard]] int option_next(option_parser *p, int argc, char **argv, const char *options);
[[nodiscard]] int option_scan(option_parser *p, int argc, char **argv, const char *options);

#endif
