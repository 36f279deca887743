// The answer filters of -A, -a and -C ("zone=CODES") and the meaning of A
// answers, on arbitrary text and answers. The first byte holds flags, the
// bytes up to the next NUL are the filter text, the rest the answer's
// addresses (whole groups of 4 bytes). A plain model, written from the
// filter's grammar, must agree on which texts are filters, on which codes a
// filter matches (the answer's own addresses and both sides of every part's
// bounds), and on what each answer means. The text lies in a heap block of
// exactly its size, so a read past its NUL is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../checker/answer.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct part {
  uint32_t first, last;
};

// One address: four runs of digits joined by dots, each run's value at most
// 255 whatever its leading zeros. False when text is not exactly that.
bool model_address(const std::string &text, uint32_t &value) {
  value = 0;
  int fields = 0;
  size_t at = 0;
  for (;;) {
    size_t end = at;
    uint32_t field = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      field = field * 10 + static_cast<uint32_t>(text[end] - '0');
      if (field > 255) return false;
      ++end;
    }
    if (end == at) return false;
    value = value << 8 | field;
    ++fields;
    if (end == text.size()) return fields == 4;
    if (text[end] != '.' || fields == 4) return false;
    at = end + 1;
  }
}

// The parts of a filter, or false: addresses and first-last ranges joined
// by commas, none empty, no range reversed.
bool model_parse(const std::string &text, std::vector<part> &parts) {
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = piece.find('-');
    part p;
    if (dash == std::string::npos) {
      if (!model_address(piece, p.first)) return false;
      p.last = p.first;
    } else if (!model_address(piece.substr(0, dash), p.first) ||
               !model_address(piece.substr(dash + 1), p.last) || p.last < p.first) {
      return false;
    }
    parts.push_back(p);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

bool model_match(const std::vector<part> &parts, uint32_t code) {
  for (const part &p : parts)
    if (code >= p.first && code <= p.last) return true;
  return false;
}

ipv4_addr address_of(uint32_t value) {
  ipv4_addr a = {{static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                  static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)}};
  return a;
}

uint32_t value_of(const unsigned char *octet) {
  return static_cast<uint32_t>(octet[0]) << 24 | static_cast<uint32_t>(octet[1]) << 16 |
         static_cast<uint32_t>(octet[2]) << 8 | octet[3];
}

// What an answer means: the lowest address of the strongest kind found
// (a counting list code, an error code, a code the filter leaves out, an
// address outside 127/8), or none.
a_meaning model_classify(const unsigned char *answer, uint32_t length, const std::vector<part> *filter) {
  a_meaning m = {a_answer::none, {{0, 0, 0, 0}}};
  int best = 0;
  for (uint32_t at = 0; at + 4 <= length; at += 4) {
    uint32_t v = value_of(answer + at);
    a_answer kind;
    int strength;
    if (v >> 8 == 0x7fffff) {
      kind = a_answer::list_error, strength = 3;
    } else if (v >> 24 == 127) {
      bool counts = !filter || model_match(*filter, v);
      kind = counts ? a_answer::listed : a_answer::not_in_filter;
      strength = counts ? 4 : 2;
    } else {
      kind = a_answer::not_list, strength = 1;
    }
    if (strength > best || (strength == best && v < value_of(m.code.octet))) {
      best = strength;
      m = {kind, address_of(v)};
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint8_t *rest = data + 1;
  size_t rest_size = size - 1;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(rest, 0, rest_size));
  size_t text_length = nul ? static_cast<size_t>(nul - rest) : rest_size;
  size_t answer_offset = nul ? text_length + 1 : rest_size;

  char *text = static_cast<char *>(malloc(text_length + 1));
  memcpy(text, rest, text_length);
  text[text_length] = 0;
  uint32_t answer_length = static_cast<uint32_t>(rest_size - answer_offset);
  unsigned char *answer = static_cast<unsigned char *>(malloc(answer_length + 1));
  memcpy(answer, rest + answer_offset, answer_length);

  std::vector<part> parts;
  bool valid = model_parse(std::string(text, text_length), parts);
  check(answer_filter_valid(byte_range(text, static_cast<uint32_t>(text_length))) == valid);

  // Codes to match: the answer's addresses, the ends of every range and
  // the addresses just outside them, and the ends of the address space.
  std::vector<uint32_t> codes = {0, 0xffffffffu};
  for (uint32_t at = 0; at + 4 <= answer_length && codes.size() < 64; at += 4)
    codes.push_back(value_of(answer + at));
  for (size_t i = 0; i < parts.size() && i < 32; ++i)
    for (uint32_t v : {parts[i].first - 1, parts[i].first, parts[i].last, parts[i].last + 1})
      codes.push_back(v);
  for (uint32_t v : codes) {
    bool matched = answer_filter_match(byte_range(text, static_cast<uint32_t>(text_length)), address_of(v));
    // A text that is no filter never reaches a rule; matching it must only
    // stay inside it.
    if (valid) check(matched == model_match(parts, v));
  }

  bool filtered = valid && !(flags & 1);
  a_meaning got = a_answer_classify(byte_range(reinterpret_cast<char *>(answer), answer_length),
                                    filtered ? byte_range(text, static_cast<uint32_t>(text_length))
                                             : byte_range());
  a_meaning want = model_classify(answer, answer_length, filtered ? &parts : nullptr);
  check(got.kind == want.kind);
  check(memcmp(got.code.octet, want.code.octet, 4) == 0);

  free(text);
  free(answer);
  return 0;
}
