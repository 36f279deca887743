// The option parser on arbitrary command lines: the input is split at NUL
// bytes into words; the first byte picks one of the two programs' option
// strings. Every result must be a letter of the string, '?' or -1, and
// the parser's argument must point into a word.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../checker/config.h"
#include "../support/iobuf.h"
#include "../support/option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *options = data[0] & 1 ? IPSIFT_OPTIONS : "6s:";
  std::vector<std::string> words;
  words.emplace_back();
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  option_parser parser;
  parser.messages = data[0] & 2;
  static char sink[1];
  error_stream.fd = -1;  // messages go nowhere
  (void)sink;
  for (int calls = 0;; ++calls) {
    if (calls > 4 * static_cast<int>(size) + 8) abort();  // must end
    int r = option_next(&parser, argc, argv.data(), options);
    if (r == -1) break;
    if (r != '?' && !strchr(options, r)) abort();
    if (r == ':') abort();
    if (parser.argument) {
      bool inside = false;
      for (auto &w : words)
        if (parser.argument >= w.data() && parser.argument <= w.data() + w.size()) inside = true;
      if (!inside) abort();
    }
    if (parser.index > argc) abort();
  }
  iobuf_flush(&error_stream);
  if (parser.index < 1 || parser.index > argc) abort();
  return 0;
}
