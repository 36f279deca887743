// Single-letter command-line options, one per call.
//
//   option_next   next option letter; '?' for an unknown letter or a missing
//                 argument (after writing the parser's message line to
//                 error_stream); -1 when the options are over, with
//                 option_index on the first operand (or argc)
//   option_scan   the same step without any message
//
// A letter followed by ':' in the option string takes an argument, found in
// the rest of its word or in the next word (option_argument points to it).
#ifndef SUPPORT_OPTION_H
#define SUPPORT_OPTION_H

enum { OPTION_END = -1, OPTION_PROBLEM = '?' };

extern int option_index;
extern int option_offset;
extern const char *option_argument;
extern int option_problem;
extern int option_messages;
extern const char *option_program_name;

int option_next(int argc, char **argv, const char *options);
int option_scan(int argc, char **argv, const char *options);

#endif
