// The option parser on arbitrary command lines: the input is split at NUL
// bytes into words; the first byte picks one of the two programs' option
// strings. Every result must be a letter of the string, '?' or -1, and
// the parser's argument must point into a word. Each -x argument (an
// address or network for both programs) is read as they read it: a network
// it gives lies within its family's bits with no bit set past its prefix,
// holds its own address, and reads back from its text; only a refused
// network has a problem text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../checker/config.h"
#include "../support/address.h"
#include "../support/iobuf.h"
#include "../support/option.h"

// relaytap's option string.
static const char RELAYTAP_OPTIONS[] = "6ps:x:";

static void network_check(const char *text) {
  ip_network net;
  int read = ip_network_read(text, &net);
  if (read < -2 || read > 1) abort();
  if ((ip_network_problem(read) != nullptr) != (read < 0)) abort();
  if (read != 1) return;
  const uint32_t bits = net.addr.family == ip_family::v4 ? 32 : 128;
  if (net.prefix > bits) abort();
  for (uint32_t bit = net.prefix; bit < 128; ++bit)
    if (net.addr.octet[bit / 8] & (0x80u >> (bit % 8))) abort();
  if (!ip_network_contains(net, net.addr)) abort();
  char again[IP_TEXT_MAX + 5];
  uint32_t n = ip_address_format(again, net.addr);
  again[n++] = '/';
  n += ulong_format(again + n, net.prefix);
  again[n] = 0;
  ip_network back;
  if (ip_network_scan(again, &back) != 1 || !ip_address_equal(back.addr, net.addr) ||
      back.prefix != net.prefix)
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *options = data[0] & 1 ? IPSIFT_OPTIONS : RELAYTAP_OPTIONS;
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
    if (r == 'x') network_check(parser.argument);
  }
  iobuf_flush(&error_stream);
  if (parser.index < 1 || parser.index > argc) abort();
  return 0;
}
