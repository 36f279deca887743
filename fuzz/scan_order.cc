// The header scan with its lookups answered in an order the input chooses,
// against a plain model of checking one relay after another: for any
// header, options, answers and order, the verdict, the reason, the failed
// rules and every activity-log entry must be the model's (in score mode the
// verdict, and a score that is whole or marked as a lower bound).
//
// Input: a byte of options, a byte of rule set and order seed, 16 bytes of
// answers (each relay, the sender's domain and each question pick one by
// hash), then the header. A header that begins with a NUL byte is built
// instead from the bytes after it, two a field: the shape (a certain
// relay, an authenticated hop, a field in doubt, one without a relay or one
// that may name none, one with more readings than are kept, a line that is
// no field) and the addresses it names, from a few that the filters and
// the answers tell apart (the site's own, private, IPv6, repeats).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "../tests/checker/scan_script.h"

namespace {

using scan_script::reply;
using scan_script::reply_kind;

// Rule sets; a threshold (-T) first makes one a score.
// Rules with /first ask the first relay left only.
const char *const rule_sets[][4] = {
    {"-r bl.fuzz", "-A zen.fuzz=127.0.0.2,127.0.0.4-127.0.0.7", "-A dyn.fuzz/first", nullptr},
    {"-C al.fuzz/first", "-a zen.fuzz", nullptr, nullptr},
    {"-A zen.fuzz=127.0.0.2", "-A ZEN.fuzz.=127.0.0.4-127.0.0.7/first", "-r zen.fuzz/first", nullptr},
    {"-R bl.fuzz", "-C bl.fuzz", nullptr, nullptr},
    {"-A zen.fuzz", "-d dbl.fuzz=127.0.0.2-127.0.0.4", nullptr, nullptr},
    {"-T 2", "-A zen.fuzz*1/first", "-r bl.fuzz*2", "-a al.fuzz*-1"},
    {"-T 1", "-C al.fuzz", "-d dbl.fuzz*1", "-A zen.fuzz*1"},
    {"-T -1", "-a zen.fuzz*-2/first", "-d dbl.fuzz", "-R bl.fuzz*1"},
};

void add_rule(run_config &run, const char *option) {
  const char letter = option[1];
  const char *arg = option + 3;
  rule_kind kind = letter == 'r'   ? rule_kind::txt_blocks
                   : letter == 'R' ? rule_kind::no_txt_blocks
                   : letter == 'A' ? rule_kind::a_blocks
                   : letter == 'a' ? rule_kind::no_a_blocks
                   : letter == 'C' ? rule_kind::record_allows
                                   : rule_kind::domain_blocks;
  zone_rule rule = {text_range(arg), kind, byte_range(), 1, false, {NO_QUESTION, NO_QUESTION}, false};
  const char *slash = strchr(arg, '/');
  if (slash) {  // "/first"
    rule.first_only = true;
    rule.zone.length = static_cast<uint32_t>(slash - arg);
  }
  const char *star = strchr(arg, '*');
  if (star && star - arg < static_cast<long>(rule.zone.length)) {
    rule.weight = static_cast<int8_t>(atoi(star + 1));
    rule.zone = byte_range(arg, static_cast<uint32_t>(star - arg));
  }
  const char *equals = strchr(arg, '=');
  if (equals && equals - arg < static_cast<long>(rule.zone.length)) {
    rule.filter = byte_range(equals + 1, rule.zone.length - static_cast<uint32_t>(equals - arg) - 1);
    rule.zone = byte_range(arg, static_cast<uint32_t>(equals - arg));
  }
  run.zone_rules[run.zone_count++] = rule;
}

// The addresses a built header names.
const char *const pool[] = {"192.0.2.1", "192.0.2.2", "6.6.6.6",     "10.0.0.1",
                            "127.0.0.1", "192.0.2.3", "2001:db8::1", "2001:db8::2"};

std::string qmail_field(const char *addr, const char *protocol) {
  return std::string("Received: from unknown (HELO x) (") + addr + ")\n  by mx.example.org with " +
         protocol + "; 31 Dec 2026 05:00:00 -0000\n";
}

// A header of field shapes, two bytes each: the shape and which addresses.
// At most BUILT_FIELDS of them: the scan takes the answers that have come
// every 64 reading steps, and a longer header would let it meet the
// refusal of SERVER's port before the runner has taken the lookups' sockets.
constexpr size_t BUILT_FIELDS = 6;
std::string built_header(const uint8_t *data, size_t size) {
  std::string h;
  for (size_t i = 0; i + 1 < size && i < 2 * BUILT_FIELDS; i += 2) {
    const char *a = pool[data[i + 1] & 7], *b = pool[(data[i + 1] >> 3) & 7];
    switch (data[i] % 8) {
      case 0:
      case 1: h += qmail_field(a, "SMTP"); break;
      case 2: h += qmail_field(a, "ESMTPSA"); break;
      case 3:
        // A recipient that imitates a group: the relay and its address, in doubt.
        h += std::string("Received: from x (r [") + a + "])\n\tby mx.example.org (Postfix) with " +
             (data[i + 1] & 64 ? "ESMTPSA" : "ESMTP") + " id 4\n\tfor <x (r [" + b +
             "]) by y@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
        break;
      case 4:
        // A login that holds an address: in doubt, never authenticated.
        h += std::string("Received: from x (r [") + a + "])\n\t(Authenticated sender: j@" + b +
             ")\n\tby mx.example.org (Postfix) with ESMTPSA id 4;\n\tTue, 31 Dec 2026 05:00:00 "
             "+0000 (UTC)\n";
        break;
      case 5:
        if (data[i + 1] & 64)  // the client's envelope in a field that names no relay
          h += std::string("Received: from localhost by mx.example.org with LMTP id X for <\"(") + a +
               ") by b\"@example.org>; 31 Dec 2026 05:00:00 -0000\n";
        else
          h += "Received: from localhost by mx.example.org with LMTP; 31 Dec 2026 05:00:00 -0000\n";
        break;
      case 6:
        if (data[i + 1] & 128) {
          h += "Received: from ";
          for (int k = 1; k <= FIELD_READINGS_MAX; ++k) h += "(" + std::to_string(k) + ".6.6.6) by x ";
          h += std::string("(") + a + ")\n\tby mx.example.org (Postfix) with ESMTP id 4\n\tfor <u@"
               "example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
        } else {
          h += qmail_field(b, "SMTP");
        }
        break;
      default: h += "X-Line: " + std::to_string(data[i + 1]) + "\n"; break;
    }
  }
  return h + "\n";
}

uint32_t key_hash(const std::string &relay, int question, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : relay) h = (h ^ c) * 16777619u;
  return (h ^ static_cast<uint32_t>(question)) * 16777619u;
}

scan_state state;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 18) return 0;
  static bool ready = false;
  if (!ready) {
    scan_script::resolver_setup();
    ready = true;
  }
  const uint8_t options = data[0], set = data[1];
  const uint8_t *picks = data + 2;
  std::string header(reinterpret_cast<const char *>(data + 18), size - 18);
  if (size > 18 && data[18] == 0) header = built_header(data + 19, size - 19);

  run_config run = {};
  run.check_all = options & 1;
  run.skip_private = options & 2;
  run.ipv6 = options & 4;
  run.skip_count = (options >> 4) & 1;
  run.candidate_limit = 1 + ((options >> 5) & 1);
  if (options & 64) {
    run.ignore_list[0] = {ip_address_from_v4({{10, 0, 0, 0}}), 8};
    run.ignore_count = 1;
  }
  for (const char *rule : rule_sets[set & 7]) {
    if (!rule) continue;
    if (rule[1] == 'T') {
      run.score_mode = true;
      run.threshold = atoi(rule + 3);
    } else {
      add_rule(run, rule);
    }
  }
  run_questions_plan(run);
  sender_domain_read(run, (options & 8) ? "bob@Mail.Example.org" : "#@[]");

  const uint32_t seed = set >> 3;
  scan_script::answer_fn table = [picks](const std::string &relay, int q) {
    uint8_t pick = picks[key_hash(relay, q, 0) % 16];
    switch (pick % 6) {
      case 1: return reply{reply_kind::a, "127.0.0." + std::to_string(2 + pick / 6 % 6)};
      case 2: return reply{reply_kind::a, "127.255.255.254"};
      case 3: return reply{reply_kind::a, "198.51.100.1"};
      case 4: return reply{reply_kind::bad, ""};
      case 5: return reply{reply_kind::txt, "t" + std::to_string(pick)};
      default: return reply{};
    }
  };
  scan_script::rank_fn ranks = [seed](const std::string &relay, int q) {
    return static_cast<int>(key_hash(relay, q, seed) & 0xffff);
  };
  scan_script::result expected = scan_script::model_scan(header, run, table);
  std::vector<size_t> pieces;
  if (options & 128) pieces.assign(8, 1 + seed % 97);  // through a pipe, in pieces
  scan_script::result got = scan_script::runner(run, table, ranks).scan(state, header, pieces);
  // A score is decided as soon as the answers out cannot change it: only
  // its verdict is that of waiting for them all, and the score it writes
  // is whole or says that it is at least that much.
  if (run.score_mode ? got.verdict != expected.verdict || !scan_script::score_honest(got, expected)
                     : !(got == expected)) {
    // The two results side by side, for the input that stopped the run.
    for (const scan_script::result *r : {&expected, &got}) {
      fprintf(stderr, "%s: verdict %d score %d%s failed %u candidate %s reason %s\n",
              r == &expected ? "model" : "scan", r->verdict, r->score, r->score_open ? "+" : "",
              r->failed, r->candidate.c_str(), r->reason.c_str());
      for (const std::string &line : r->log) fprintf(stderr, "  %s\n", line.c_str());
    }
    abort();
  }
  return 0;
}
