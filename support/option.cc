#include "option.h"

#include "iobuf.h"
#include "text.h"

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

int option_scan(option_parser *p, int argc, char **argv, const char *options) {
  p->argument = nullptr;
  if (!argv || p->index >= argc || !argv[p->index]) return OPTION_END;
  const char *w = argv[p->index];
  char c;
  if (p->offset > 0 && w[p->offset] == 0) {
    // This word is used up: go on with the next one.
    ++p->index;
    p->offset = 0;
    if (p->index >= argc || !argv[p->index]) return OPTION_END;
    w = argv[p->index];
  }
  if (p->offset > 0) {
    c = w[p->offset++];
  } else {
    if (w[0] != '-') return OPTION_END;
    if (w[1] == 0) return OPTION_END;  // "-" alone is an operand
    if (w[1] == '-') {                 // "--..." ends the options
      ++p->index;
      return OPTION_END;
    }
    c = w[1];
    p->offset = 2;
  }
  int kind = option_kind(options, c);
  if (kind == 0) {
    p->problem = c;
    return OPTION_PROBLEM;
  }
  if (kind == 1) return c;
  // The argument is the rest of this word, or else the whole next word.
  p->argument = w + p->offset;
  ++p->index;
  p->offset = 0;
  if (*p->argument) return c;
  p->argument = p->index < argc ? argv[p->index] : nullptr;
  if (p->argument) {
    ++p->index;
    return c;
  }
  p->problem = c;
  return OPTION_PROBLEM;
}

static const char *base_name(const char *path) {
  if (!path) return "";
  uint32_t slash = text_find_last(path, '/');
  return path[slash] ? path + slash + 1 : path;
}

int option_next(option_parser *p, int argc, char **argv, const char *options) {
  int result = option_scan(p, argc, argv, options);
  if (result == OPTION_PROBLEM && p->messages) {
    // Only a message needs the name: a run without one never reads argv[0].
    if (!p->program_name) p->program_name = base_name(argv ? argv[0] : nullptr);
    iobuf_put_text(&error_stream, p->program_name);
    if (p->index < argc && argv[p->index])
      iobuf_put_text(&error_stream, ": illegal option -- ");
    else
      iobuf_put_text(&error_stream, ": option requires an argument -- ");
    char tail[2] = {static_cast<char>(p->problem), '\n'};
    iobuf_put(&error_stream, tail, 2);
    iobuf_flush(&error_stream);
  }
  return result;
}
