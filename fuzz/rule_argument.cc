// A list rule's argument, "zone[=CODES][*W][/first]", for every kind of
// rule, against a plain reading of the notation: what is accepted, and the
// zone, the answer codes, the weight and /first taken from it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../checker/answer.h"
#include "../checker/config.h"

static void check(bool ok) {
  if (!ok) abort();
}

// The weight text: an optional '-' and one to four digits, -100 to 100.
static bool weight_of(const std::string &text, int *weight) {
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  if (at == text.size() || text.size() - at > 4) return false;
  for (size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  int n = atoi(text.c_str() + at);
  if (at) n = -n;
  if (n < -WEIGHT_MAX || n > WEIGHT_MAX) return false;
  *weight = n;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static constexpr rule_kind kinds[] = {rule_kind::txt_blocks,    rule_kind::no_txt_blocks,
                                        rule_kind::a_blocks,      rule_kind::no_a_blocks,
                                        rule_kind::record_allows, rule_kind::domain_blocks};
  const rule_kind kind = kinds[data[0] % 6];
  std::string argument(reinterpret_cast<const char *>(data + 1), size - 1);
  argument = argument.substr(0, argument.find('\0'));

  zone_rule rule;
  bool weighted = false;
  rule_argument got = zone_rule_parse(argument.c_str(), kind, rule, weighted);

  // The plain reading: "/first" at the very end, and no other '/'; then
  // the weight after the first '*', then the codes after the first '=' for
  // the rules that read A answers.
  std::string zone = argument, codes;
  bool has_codes = false, first_only = false;
  int weight = 1;
  rule_argument want = rule_argument::ok;
  const std::string first = "/first";
  if (zone.size() >= first.size() && zone.compare(zone.size() - first.size(), first.size(), first) == 0) {
    zone.resize(zone.size() - first.size());
    first_only = true;
  }
  if (zone.find('/') != std::string::npos)
    want = rule_argument::bad_suffix;
  else if (first_only && kind == rule_kind::domain_blocks)
    want = rule_argument::suffix_not_allowed;
  size_t star = want == rule_argument::ok ? zone.find('*') : std::string::npos;
  if (star != std::string::npos) {
    if (kind == rule_kind::record_allows)
      want = rule_argument::weight_not_allowed;
    else if (!weight_of(zone.substr(star + 1), &weight))
      want = rule_argument::bad_weight;
    zone = zone.substr(0, star);
  }
  size_t equals = zone.find('=');
  if (want == rule_argument::ok && rule_reads_a(kind) && equals != std::string::npos) {
    codes = zone.substr(equals + 1);
    has_codes = true;
    zone = zone.substr(0, equals);
    if (!answer_filter_valid(byte_range(codes.data(), static_cast<uint32_t>(codes.size()))))
      want = rule_argument::bad_codes;
  }
  check(got == want);
  if (got != rule_argument::ok) return 0;
  check(weighted == (star != std::string::npos));
  check(rule.kind == kind && rule.weight == weight && rule.first_only == first_only);
  check(std::string(rule.zone.data, rule.zone.length) == zone);
  check(rule.zone.data == argument.c_str() || rule.zone.length == 0);
  check((rule.filter.data != nullptr) == has_codes);
  if (has_codes) check(std::string(rule.filter.data, rule.filter.length) == codes);
  return 0;
}
