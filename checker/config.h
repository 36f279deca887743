// The checker's run configuration: everything its command line sets. It is
// filled once by config_read, before any input is read, and only read
// afterwards. Texts point into the argument vector.
//
//   config_read    reads the options and the operand into run, opens the -l
//                  and -L files into files, and ends the process (exit 111)
//                  on -h, -V, a bad option, a bad zone or answer filter, or
//                  a command line that names nothing to check. run and
//                  files must come zero, as statics start: it sets only
//                  what is not zero by default, and is called once
//   usage_exit     writes the usage text to error_stream and exits 111
//   out_of_memory_exit  the fatal "out of memory" line, exit 111
//   zone_problem   why a zone cannot be asked under (null: it can), with
//                  reversed_max bytes of reversed address and dot in front
//   zone_rule_parse  a list rule's argument, "zone[=CODES][*W][/first]"
//                  (=CODES for the rules that read A answers, /first last
//                  and not for -d): the rule, or what is wrong with it;
//                  weighted tells whether it named a weight
//   run_questions_plan  fills run.questions and each rule's questions from
//                  the rules (config_read calls it once the rules are read)
//   sender_domain_read  the domain of a sender address for -d, lower-cased
//                  into run.domain_text (run.sender_domain), or the reason
//                  there is none (run.domain_problem)
#ifndef CHECKER_CONFIG_H
#define CHECKER_CONFIG_H

#include <stdint.h>

#include "../resolver/batch.h"
#include "../support/address.h"
#include "../support/iobuf.h"
#include "../support/range.h"
#include "log.h"

#define IPSIFT_VERSION "ipsift 2.4.1"
#define IPSIFT_FATAL "ipsift: fatal: "
#define IPSIFT_OPTIONS "6a:A:cC:d:hi:l:L:mn:pqr:R:st:T:vVw:x:X:"

enum {
  ZONE_RULES_MAX = 32,
  IGNORE_MAX = 16,
  SKIP_COUNT_MAX = 10,
  CANDIDATE_LIMIT = 64,
  CANDIDATE_LIMIT_MAX = 1000,
  BUDGET_SECONDS_MAX = 86400,
  WEIGHT_MAX = 100,
  THRESHOLD_MAX = 1000,
  // "255.255.255.255." and the 32 nibbles of an IPv6 address with their dots.
  REVERSED_V4_MAX = 16,
  REVERSED_V6_MAX = 64,
  DNS_NAME_MAX = 253,
  // The shortest sender domain and its dot in front of a -d zone.
  DOMAIN_MIN = 2,
};

// What a list rule does: one kind for each list option.
enum class rule_kind : unsigned char {
  txt_blocks,          // -r: a TXT record blocks
  no_txt_blocks,       // -R: no TXT record blocks
  a_blocks,            // -A: a listing (A record) blocks
  no_a_blocks,         // -a: no listing blocks
  record_allows,       // -C: an A or TXT record ends the checks, not blocked
  domain_blocks,       // -d: a listing of the sender's domain blocks
};

// Whether the rule's first step reads the A answer (else the TXT answer
// decides, and the A answer only voids it with the list's error code).
constexpr bool rule_reads_a(rule_kind k) {
  return k == rule_kind::a_blocks || k == rule_kind::no_a_blocks ||
         k == rule_kind::record_allows || k == rule_kind::domain_blocks;
}
constexpr bool rule_asks_txt(rule_kind k) {
  return k == rule_kind::txt_blocks || k == rule_kind::no_txt_blocks ||
         k == rule_kind::record_allows;
}
// The rule's condition is the record's absence.
constexpr bool rule_wants_absence(rule_kind k) {
  return k == rule_kind::no_txt_blocks || k == rule_kind::no_a_blocks;
}
// Asked once per message, of the sender's domain, not of each relay.
constexpr bool rule_asks_domain(rule_kind k) { return k == rule_kind::domain_blocks; }

enum { QUESTIONS_MAX = 2 * ZONE_RULES_MAX, NO_QUESTION = 255 };

// A rule's index is kept in a byte (a question's last rule, a score's hit,
// how far a subject's checks have come), and so is a question's.
static_assert(ZONE_RULES_MAX <= UINT8_MAX, "a rule's index fits a byte");
static_assert(QUESTIONS_MAX < NO_QUESTION, "a question's index fits a byte beside NO_QUESTION");
static_assert(WEIGHT_MAX <= INT8_MAX, "a weight fits zone_rule::weight");

struct zone_rule {
  byte_range zone;    // the zone as given, without "=CODES" and "*W"
  rule_kind kind;
  byte_range filter;  // the answer codes after '=' (A answers), or no data
  int8_t weight;      // what a hit adds to the score (-T), 1 unless given
  // Digits and dots: its query names are literal addresses, answered
  // without a lookup (and an A rule under it lists every address).
  bool names_literal;
  // The questions the rule reads, by record type ([0] A, [1] TXT), as
  // indexes into run_config::questions, or NO_QUESTION.
  uint8_t question[2];
  // "/first": the rule asks only the first relay left by the filters.
  bool first_only;
};

// One question asked under a zone for every checked address (or once, of
// the sender's domain): the rules that read it share it, so it goes out
// once per address.
struct zone_question {
  byte_range zone;     // the first rule's zone text
  dns_kind kind;       // the record type
  bool names_literal;  // its query names are literal addresses (A)
  bool of_domain;      // asked of the sender's domain
  uint8_t last_rule;   // the last rule that reads it
  bool of_later;       // a rule without /first reads it: asked of every relay
};

struct run_config {
  zone_rule zone_rules[ZONE_RULES_MAX];
  int zone_count;
  zone_question questions[QUESTIONS_MAX];
  int question_count;
  ip_network ignore_list[IGNORE_MAX];  // -x: the site's own hops
  int ignore_count;
  uint64_t skip_count;        // -i: candidates passed over before the checks
  uint32_t candidate_limit;   // -n: distinct addresses checked per message
  uint32_t budget_seconds;    // -w: time the DNS answers may take; 0: no bound
  bool check_all;
  bool skip_private;
  bool condredirect_mode;
  bool spam_headers;
  bool quiet;
  bool ipv6;                  // -6: IPv6 relays count
  bool score_mode;            // -T: rules add their weights up
  int threshold;              // -T: the score that blocks
  bool trying;                // -t: one address, no message
  ip_address tried;           // -t's address
  const char *rules_path;    // null: none
  const char *delivery_dir;  // null: none
  // For -d the sender's domain (of SENDER, the envelope sender qmail
  // gives) in lower case, or why it is not asked.
  byte_range sender_domain;
  const char *domain_problem;
  char domain_text[DNS_NAME_MAX + 1];
};

// The files a run writes besides descriptor 2, and the activity log's
// destination: error_stream with -v, the -l file's writer, or none.
struct run_files {
  activity_log log;
  int log_fd;  // -1: no -l file
  iobuf log_writer;
  int data_fd;  // -1: no -L file
  iobuf data_writer;
};

void config_read(int argc, char **argv, run_config &run, run_files &files);
[[noreturn]] void usage_exit(void);
[[noreturn]] void out_of_memory_exit(void);
[[nodiscard]] const char *zone_problem(byte_range zone, uint32_t reversed_max);
enum class rule_argument : unsigned char {
  ok,
  bad_weight,
  weight_not_allowed,
  bad_codes,
  bad_suffix,          // a '/' other than one "/first" at the end
  suffix_not_allowed,  // "/first" on a -d rule
};

[[nodiscard]] rule_argument zone_rule_parse(const char *argument, rule_kind kind, zone_rule &rule,
                                            bool &weighted);
void run_questions_plan(run_config &run);
void sender_domain_read(run_config &run, const char *sender);

#endif
