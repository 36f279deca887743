#include "option.h"

#include "internal.h"
#include "iobuf.h"
#include "text.h"

int option_index = 1;
int option_offset = 0;
const char *option_argument = nullptr;
int option_problem = 0;
int option_messages = 1;
const char *option_program_name = nullptr;

void option_reset(void) {
  option_index = 1;
  option_offset = 0;
  option_argument = nullptr;
  option_problem = 0;
  option_messages = 1;
  option_program_name = nullptr;
}

// The letter's place in the option string: 0 not accepted, 1 accepted,
// 2 accepted with an argument. A ':' is never a letter.
static int option_kind(const char *options, char c) {
  for (const char *o = options; *o; ++o) {
    if (*o == ':') continue;
    int takes = o[1] == ':';
    if (*o == c) return takes ? 2 : 1;
  }
  return 0;
}

int option_scan(int argc, char **argv, const char *options) {
  option_argument = nullptr;
  if (!argv || option_index >= argc || !argv[option_index]) return OPTION_END;
  const char *w = argv[option_index];
  char c;
  if (option_offset > 0 && w[option_offset] == 0) {
    // This word is used up: go on with the next one.
    ++option_index;
    option_offset = 0;
    if (option_index >= argc || !argv[option_index]) return OPTION_END;
    w = argv[option_index];
  }
  if (option_offset > 0) {
    c = w[option_offset++];
  } else {
    if (w[0] != '-') return OPTION_END;
    if (w[1] == 0) return OPTION_END;  // "-" alone is an operand
    if (w[1] == '-') {                 // "--..." ends the options
      ++option_index;
      return OPTION_END;
    }
    c = w[1];
    option_offset = 2;
  }
  int kind = option_kind(options, c);
  if (kind == 0) {
    option_problem = c;
    return OPTION_PROBLEM;
  }
  if (kind == 1) return c;
  // The argument is the rest of this word, or else the whole next word.
  option_argument = w + option_offset;
  ++option_index;
  option_offset = 0;
  if (*option_argument) return c;
  option_argument = option_index < argc ? argv[option_index] : nullptr;
  if (option_argument) {
    ++option_index;
    return c;
  }
  option_problem = c;
  return OPTION_PROBLEM;
}

static const char *base_name(const char *path) {
  if (!path) return "";
  uint32_t slash = text_find_last(path, '/');
  return path[slash] ? path + slash + 1 : path;
}

int option_next(int argc, char **argv, const char *options) {
  if (!option_program_name) option_program_name = base_name(argv ? argv[0] : nullptr);
  int result = option_scan(argc, argv, options);
  if (result == OPTION_PROBLEM && option_messages) {
    iobuf_put_text(&error_stream, option_program_name);
    if (option_index < argc && argv[option_index])
      iobuf_put_text(&error_stream, ": illegal option -- ");
    else
      iobuf_put_text(&error_stream, ": option requires an argument -- ");
    char tail[2] = {static_cast<char>(option_problem), '\n'};
    iobuf_put(&error_stream, tail, 2);
    iobuf_flush(&error_stream);
  }
  return result;
}
