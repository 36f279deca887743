// The checker's command line: options into the run configuration, the
// usage and version texts, the -l and -L files, and the checks that refuse
// a command line naming nothing to check or a malformed Maildir path.
#include "config.h"

#include <unistd.h>

#include "../support/environment.h"
#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/option.h"
#include "../support/text.h"
#include "answer.h"

static char log_memory[IOBUF_SIZE];
static char data_memory[IOBUF_SIZE];

static const char *const usage_text[] = {
    "ipsift: usage: ipsift [opz] [dir]\n\n",
    " options may be:\n",
    "  -h       this screen\n",
    "  -s       add X-Spam header into the incoming mail (work only with delivery ``dir'')\n",
    "  -c       turn on condredirect compatibility mode (ignored with ``dir'')\n",
    "  -i NUM   ignore first ``NUM'' IPs found in the header (1 to 10; implies -m)\n",
    "  -x NET   do not check ``NET'', an address or a network (192.0.2.7, 10.0.0.0/8,\n",
    "           2001:db8::/32), try to find other address in header\n",
    "  -v       verbose mode: the activity log on descriptor 2 (without -l; the last\n",
    "           of -v and -q decides)\n",
    "  -V       show program version\n",
    "  -q       quiet mode: no report line and no warnings; the -l log, usage,\n",
    "           version and fatal lines are still written\n",
    "  -p       don't check private addresses:\n",
    "             127.0.0.0   - 127.255.255.255\n",
    "             10.0.0.0    - 10.255.255.255\n",
    "             172.16.0.0  - 172.31.255.255\n",
    "             192.168.0.0 - 192.168.255.255\n",
    "             ::1, ::, fe80::/10, fc00::/7\n",
    "  -m       check all IPs in email (default: check only first IP)\n",
    "  -l log   write the activity log to ``log'' file, whatever -v and -q say\n",
    "  -L data  write blocked IP to ``data'' file\n",
    "  -r addr  use ``addr'' for TXT-record list checking (if TXT record exist block mail)\n",
    "  -R addr  use ``addr'' for reverted TXT-record list checking (if TXT record NOT\n",
    "           exist block mail)\n",
    "  -C addr  use ``addr'' for one time allow list checking (if TXT or A record\n",
    "           exist don't block mail)\n",
    "  -a addr  use ``addr'' for reverted A-record list checking (if A record NOT\n",
    "           exist block mail)\n",
    "  -A addr  use ``addr'' for A-record list checking (if A record exist block mail)\n",
    "  -X cdb   check IP from tcpserver-style ``cdb'' file (IP:deny block mail from that IP)\n",
    "  -A, -a, -C and -d take ``addr=CODES'': only the answer codes CODES count\n",
    "           (a.b.c.d,a.b.c.d-a.b.c.e)\n",
    "  -r, -R, -A, -a and -C may end in ``/first'': the rule asks only the first relay\n",
    "           left, also with -m\n",
    "  -n NUM   check at most ``NUM'' distinct IPs of a message (1 to 1000, default 64)\n",
    "  -w SECS  wait at most ``SECS'' seconds (1 to 86400) for the DNS answers of\n",
    "           a message\n",
    "  -6       check IPv6 relays too\n",
    "  -d addr  use ``addr'' for checking the sender's domain (if A record exist block mail)\n",
    "  -T NUM   score mode: block when the weights of the rules that hit reach ``NUM''\n",
    "           (-1000 to 1000; every list rule but -C may take ``addr*W'', a weight\n",
    "           from -100 to 100)\n",
    "  -t IP    check ``IP'' against the lists and the rules file, without a message\n",
    "\nYou must specify one or more (max 32) DNS list address or a rules file, example:\n",
    " ipsift -w 10 -r bl.example.org -r dnsbl.example.net -r relays.example.org\n\n",
    "You can ignore (-x option) no more than 16 addresses or networks\n\n",
    "If ``dir'' is given in command line and it exist all blocked mails are delivered\n",
    "into Maildir ``dir'' (dir must start with a / or a . and end with a /);\n",
    "the program run in ``delivery mode''.\n",
    "\nThe program exit status may be (normal mode):\n",
    " 0    when the message is not blocked\n",
    " 100  when the message is blocked\n",
    " 111  when fails or no checking options was given\n",
    "In ``delivery mode'':\n",
    " 0    the message is not blocked (continue .qmail checking)\n",
    " 99   the blocked message has been wrote to ``dir'' Maildir\n",
    " 111  same as above\n",
    "In ``condredirect compatibility mode'':\n",
    " 0    when the message is blocked\n",
    " 1    when the message is not blocked\n",
    " 111  same as above\n",
};

void usage_exit(void) {
  for (const char *line : usage_text) iobuf_put_text(&error_stream, line);
  iobuf_flush(&error_stream);
  _exit(111);
}

// The fatal line "ipsift: fatal: " problem argument [": " why], exit 111.
[[noreturn]] static void refuse(const char *problem, const char *argument, const char *why) {
  fatal_exit(111, IPSIFT_FATAL, problem, argument, why ? ": " : nullptr, why);
}

void out_of_memory_exit(void) { refuse("out of memory", nullptr, nullptr); }

[[noreturn]] static void version_exit(void) {
  iobuf_put_text(&error_stream, IPSIFT_VERSION " - maintained by the ipsift developers\n");
  iobuf_flush(&error_stream);
  _exit(111);
}

// What the options set besides run and files: whether -v or -q came last,
// and whether warnings are written (no -q anywhere among the options).
struct option_state {
  run_config &run;
  run_files &files;
  bool verbose;
  bool warn;
  bool weighted;           // a rule carries a weight
  const char *try_text;    // -t's argument
  const char *threshold_text;  // the last -T's argument
  iobuf_op append_op;      // the -l and -L writers' transfer; null until a file is opened
};

// One line on descriptor 2 for an option that cannot be honoured as given:
// "ipsift: warning: -" letter " " argument, then what became of it (the
// texts that are not null).
static void option_warning(const option_state &o, int letter, const char *argument,
                           const char *t1, const char *t2, const char *t3) {
  if (!o.warn) return;
  char flag[] = {'-', static_cast<char>(letter), ' ', 0};
  iobuf_put_text(&error_stream, "ipsift: warning: ");
  iobuf_put_text(&error_stream, flag);
  iobuf_put_text(&error_stream, argument);
  const char *texts[] = {t1, t2, t3};
  for (const char *t : texts)
    if (t) iobuf_put_text(&error_stream, t);
  iobuf_put(&error_stream, "\n", 1);
  iobuf_flush(&error_stream);
}

// A whole number from min to max, with an optional '-', and nothing else.
// At most four digits are read, which holds every weight and threshold.
static_assert(WEIGHT_MAX <= 9999 && THRESHOLD_MAX <= 9999, "four digits hold the limits");
static bool signed_number(byte_range text, int min, int max, int *value) {
  bool negative = text.length > 0 && text[0] == '-';
  uint32_t at = negative ? 1 : 0;
  if (at == text.length || text.length - at > 4) return false;
  int n = 0;
  for (; at < text.length; ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    n = n * 10 + (text[at] - '0');
  }
  if (negative) n = -n;
  if (n < min || n > max) return false;
  *value = n;
  return true;
}

rule_argument zone_rule_parse(const char *argument, rule_kind kind, zone_rule &rule,
                              bool &weighted) {
  rule = {text_range(argument), kind, byte_range(), 1, false, {NO_QUESTION, NO_QUESTION}, false};
  weighted = false;
  // "/first" ends the argument, after the codes and the weight; a zone
  // holds no '/', so any other one is a mistake.
  static constexpr char FIRST[] = "/first";
  constexpr uint32_t first_length = sizeof FIRST - 1;
  if (rule.zone.length >= first_length &&
      bytes_compare(rule.zone.data + rule.zone.length - first_length, first_length, FIRST) == 0) {
    rule.zone = rule.zone.first(rule.zone.length - first_length);
    rule.first_only = true;
  }
  if (byte_find(rule.zone.data, rule.zone.length, '/') < rule.zone.length)
    return rule_argument::bad_suffix;
  // The sender's domain is asked once per message, of no relay.
  if (rule.first_only && rule_asks_domain(kind)) return rule_argument::suffix_not_allowed;
  uint32_t star = byte_find(rule.zone.data, rule.zone.length, '*');
  if (star < rule.zone.length) {
    // A one-time hit ends the checks, whatever the score: it weighs nothing.
    if (kind == rule_kind::record_allows) return rule_argument::weight_not_allowed;
    int weight;
    byte_range text(argument + star + 1, rule.zone.length - star - 1);
    if (!signed_number(text, -WEIGHT_MAX, WEIGHT_MAX, &weight)) return rule_argument::bad_weight;
    rule.weight = static_cast<int8_t>(weight);
    rule.zone = rule.zone.first(star);
    weighted = true;
  }
  uint32_t equals = byte_find(rule.zone.data, rule.zone.length, '=');
  if (rule_reads_a(kind) && equals < rule.zone.length) {
    rule.filter = byte_range(argument + equals + 1, rule.zone.length - equals - 1);
    rule.zone = rule.zone.first(equals);
    if (!answer_filter_valid(rule.filter)) return rule_argument::bad_codes;
  }
  return rule_argument::ok;
}

static void zone_rule_add(option_state &o, int letter, const char *argument, rule_kind kind) {
  // Options past the table's end are dropped: their zones are never asked.
  run_config &run = o.run;
  static_assert(ZONE_RULES_MAX == 32, "the warning and the usage text say 32");
  if (run.zone_count >= ZONE_RULES_MAX) {
    option_warning(o, letter, argument, " dropped: at most 32 list rules", nullptr, nullptr);
    return;
  }
  zone_rule rule;
  bool weighted;
  switch (zone_rule_parse(argument, kind, rule, weighted)) {
    case rule_argument::ok: break;
    case rule_argument::bad_weight: refuse("bad weight in ", argument, nullptr);
    case rule_argument::weight_not_allowed:
      refuse("bad weight in ", argument, "a -C rule takes none");
    case rule_argument::bad_codes: refuse("bad answer codes in ", argument, nullptr);
    case rule_argument::bad_suffix:
      refuse("bad suffix in ", argument, "the one suffix is /first, at the end");
    case rule_argument::suffix_not_allowed:
      refuse("bad suffix in ", argument, "a -d rule asks no relay");
  }
  o.weighted = o.weighted || weighted;
  run.zone_rules[run.zone_count++] = rule;
}

static void ignore_add(option_state &o, const char *text) {
  run_config &run = o.run;
  static_assert(IGNORE_MAX == 16, "the warning and the usage text say 16");
  if (run.ignore_count >= IGNORE_MAX) {
    option_warning(o, 'x', text, " dropped: at most 16 addresses to ignore", nullptr,
                   nullptr);
    return;
  }
  int read = ip_network_read(text, &run.ignore_list[run.ignore_count]);
  if (read == 0) refuse("unable to parse IP ", text, nullptr);
  if (read < 0) refuse("bad network ", text, ip_network_problem(read));
  ++run.ignore_count;
}

// -i is read leniently, -n and -w strictly. -i is as old as the program,
// and delivery lines written for it with -i 0, -i 25 or -i 2x must go on
// working, since a line that fails defers every message of its user: its
// leading digits count, 0 or none as 1 and more than 10 as 10, and the
// warning says what was taken. -n and -w refused a number out of range
// from the start, so no working line holds one; taking it as another
// would check other relays, or wait another time, than the line says.
static void skip_set(option_state &o, const char *text) {
  // Honoured as written: a whole number from 1 to 10 (one past 64 bits is
  // taken as the largest, so it comes out as 10 too).
  static_assert(SKIP_COUNT_MAX == 10, "the warning says 1 to 10");
  uint64_t n;
  bool honoured = ulong_scan_whole(text, &n) && n >= 1 && n <= SKIP_COUNT_MAX;
  if (n == 0) n = 1;
  if (n > SKIP_COUNT_MAX) n = SKIP_COUNT_MAX;
  o.run.skip_count = n;
  o.run.check_all = true;
  if (!honoured) {
    char taken[ULONG_TEXT_MAX + 1];
    taken[ulong_format(taken, n)] = 0;
    option_warning(o, 'i', text, " taken as ", taken, ": not a number from 1 to 10");
  }
}

// A whole number from 1 to max, and nothing else; any other text refuses
// the command line (skip_set says why -i is not read so). Ten digits hold
// every max: a longer text is refused, leading zeros and all.
static_assert(CANDIDATE_LIMIT == 64 && CANDIDATE_LIMIT_MAX == 1000,
              "the usage text says 1 to 1000, default 64");
static uint32_t number_or_refuse(const char *text, uint32_t max, const char *problem) {
  uint64_t n;
  uint32_t digits = ulong_scan(text, &n);
  if (digits == 0 || digits > 10 || text[digits] != 0 || n == 0 || n > max)
    refuse(problem, text, nullptr);
  return static_cast<uint32_t>(n);
}

// Opens path for appending and sets up writer over it, whose every line
// lands whole or not at all; the descriptor. A file that cannot be opened
// ends the run.
static int writer_open_or_exit(option_state &o, const char *path, iobuf &writer, char *memory) {
  int fd = file_open_append(path);
  if (fd == -1)
    fatal_exit(111, IPSIFT_FATAL, "unable to write ", path, ": ", fatal_errno);
  // The file-size limit is asked once, for the first file.
  if (!o.append_op) o.append_op = iobuf_append_op();
  iobuf_init(&writer, o.append_op, fd, memory, IOBUF_SIZE);
  return fd;
}

static void option_apply(option_state &o, int letter, const char *argument) {
  run_config &run = o.run;
  switch (letter) {
    case 'r': zone_rule_add(o, letter, argument, rule_kind::txt_blocks); break;
    case 'R': zone_rule_add(o, letter, argument, rule_kind::no_txt_blocks); break;
    case 'A': zone_rule_add(o, letter, argument, rule_kind::a_blocks); break;
    case 'a': zone_rule_add(o, letter, argument, rule_kind::no_a_blocks); break;
    case 'C': zone_rule_add(o, letter, argument, rule_kind::record_allows); break;
    case 'd': zone_rule_add(o, letter, argument, rule_kind::domain_blocks); break;
    case 'T':
      if (!signed_number(text_range(argument), -THRESHOLD_MAX, THRESHOLD_MAX, &run.threshold))
        refuse("bad threshold ", argument, nullptr);
      run.score_mode = true;
      o.threshold_text = argument;
      break;
    case 't': o.try_text = argument; break;
    case 'X': run.rules_path = argument; break;
    case 'x': ignore_add(o, argument); break;
    case 'i': skip_set(o, argument); break;
    case 'n':
      run.candidate_limit = number_or_refuse(argument, CANDIDATE_LIMIT_MAX, "bad candidate limit ");
      break;
    case 'w':
      run.budget_seconds = number_or_refuse(argument, BUDGET_SECONDS_MAX, "bad time budget ");
      break;
    case 'm': run.check_all = true; break;
    case 'p': run.skip_private = true; break;
    case 'c': run.condredirect_mode = true; break;
    case 's': run.spam_headers = true; break;
    case '6': run.ipv6 = true; break;
    case 'v': o.verbose = true; break;
    case 'q':
      run.quiet = true;
      o.verbose = false;
      break;
    case 'l':
      o.verbose = true;
      o.files.log_fd = writer_open_or_exit(o, argument, o.files.log_writer, log_memory);
      break;
    case 'L':
      o.files.data_fd = writer_open_or_exit(o, argument, o.files.data_writer, data_memory);
      break;
    case 'V': version_exit();
    default: usage_exit();  // -h, and '?' after the parser's own message
  }
}

static bool zone_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

const char *zone_problem(byte_range zone, uint32_t reversed_max) {
  if (zone.length > 0 && zone[zone.length - 1] == '.') zone = zone.first(zone.length - 1);
  if (zone.empty()) return "empty zone";
  uint32_t label = 0;
  for (uint32_t i = 0; i <= zone.length; ++i) {
    if (i == zone.length || zone[i] == '.') {
      if (label == 0) return "empty label";
      label = 0;
      continue;
    }
    if (!zone_byte_allowed(zone[i])) return "character not allowed";
    static_assert(WIRE_LABEL_MAX == 63, "the text says 63");
    if (++label > WIRE_LABEL_MAX) return "label over 63 bytes";
  }
  static_assert(DNS_NAME_MAX == 253, "the text says 253");
  if (reversed_max + zone.length > DNS_NAME_MAX) return "name over 253 bytes";
  return nullptr;
}

// Zones name the same DNS names when they differ only in letter case and
// a final dot.
static bool zones_same(byte_range a, byte_range b) {
  if (a.length > 0 && a[a.length - 1] == '.') a = a.first(a.length - 1);
  if (b.length > 0 && b[b.length - 1] == '.') b = b.first(b.length - 1);
  return a.length == b.length && bytes_compare_nocase(a.data, a.length, b.data) == 0;
}

// The question of kind under the rule's zone, added when no earlier rule
// asks it.
static uint8_t question_find_or_add(run_config &run, int rule_index, dns_kind kind) {
  const zone_rule &rule = run.zone_rules[rule_index];
  const bool of_domain = rule_asks_domain(rule.kind);
  for (int q = 0; q < run.question_count; ++q) {
    zone_question &question = run.questions[q];
    if (question.kind != kind || question.of_domain != of_domain ||
        !zones_same(question.zone, rule.zone))
      continue;
    question.last_rule = static_cast<uint8_t>(rule_index);
    question.of_later = question.of_later || !rule.first_only;
    return static_cast<uint8_t>(q);
  }
  run.questions[run.question_count] = {rule.zone, kind, rule.names_literal, of_domain,
                                       static_cast<uint8_t>(rule_index), !rule.first_only};
  return static_cast<uint8_t>(run.question_count++);
}

// Every rule asks the A question (for a TXT rule, so that a list's error
// code can void its text); TXT rules and one-time rules the TXT question.
void run_questions_plan(run_config &run) {
  for (int i = 0; i < run.zone_count; ++i) {
    zone_rule &rule = run.zone_rules[i];
    rule.question[0] = question_find_or_add(run, i, dns_kind::a);
    if (rule_asks_txt(rule.kind)) rule.question[1] = question_find_or_add(run, i, dns_kind::txt);
  }
}

static bool domain_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void sender_domain_read(run_config &run, const char *sender) {
  run.sender_domain = byte_range();
  run.domain_problem = nullptr;
  // qmail gives a bounce the empty sender, and its own bounces "#@[]".
  byte_range address = sender ? text_range(sender) : byte_range();
  if (!sender) {
    run.domain_problem = "no sender given";
    return;
  }
  if (address.empty() || (address.length == 4 && bytes_compare(sender, 4, "#@[]") == 0)) {
    run.domain_problem = "empty sender";
    return;
  }
  uint32_t at = byte_find_last(address.data, address.length, '@');
  if (at == address.length) {
    run.domain_problem = "no domain in the sender";
    return;
  }
  byte_range domain(address.data + at + 1, address.length - at - 1);
  if (domain.length > 0 && domain[domain.length - 1] == '.') domain = domain.first(domain.length - 1);
  if (domain.length > 0 && domain[0] == '[') {
    run.domain_problem = "address literal";
    return;
  }
  // Labels of letters, digits, '-' and '_', each 1 to 63 bytes; the query
  // names under the zones are measured when they are built.
  if (domain.empty() || domain.length > DNS_NAME_MAX - DOMAIN_MIN) {
    run.domain_problem = "not a domain name";
    return;
  }
  uint32_t label = 0;
  for (uint32_t i = 0; i <= domain.length; ++i) {
    char c = i < domain.length ? domain[i] : '.';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '.') {
      if (label == 0 || label > 63) {
        run.domain_problem = "not a domain name";
        return;
      }
      label = 0;
    } else if (!domain_byte_allowed(c)) {
      run.domain_problem = "not a domain name";
      return;
    } else {
      ++label;
    }
    if (i < domain.length) run.domain_text[i] = c;
  }
  run.sender_domain = byte_range(run.domain_text, domain.length);
}

// -t's address: dotted IPv4 as the whole text, or IPv6 with -6.
static bool try_address_read(run_config &run, const char *text) {
  ipv4_addr v4;
  ipv6_addr v6;
  uint32_t length = text_length(text);
  if (length > 0 && ipv4_scan_bytes(text, length, &v4) == length) {
    run.tried = ip_address_from_v4(v4);
  } else if (length > 0 && ipv6_scan_bytes(text, length, &v6) == length) {
    run.tried = ip_address_from_v6(v6);
    if (run.tried.family == ip_family::v6 && !run.ipv6) return false;
  } else {
    return false;
  }
  run.trying = true;
  return true;
}

static bool delivery_dir_valid(const char *dir) {
  uint32_t n = text_length(dir);
  return n > 0 && (dir[0] == '.' || dir[0] == '/') && dir[n - 1] == '/';
}

// Whether -q is among the options. It keeps back every warning, also those
// of options before it, so the options are read once for it first.
static bool quiet_requested(int argc, char **argv) {
  bool quiet = false;
  option_parser first;
  int letter;
  while ((letter = option_scan(&first, argc, argv, IPSIFT_OPTIONS)) != OPTION_END)
    quiet = quiet || letter == 'q';
  return quiet;
}

void config_read(int argc, char **argv, run_config &run, run_files &files) {
  // run and files come zero: only what is not zero by default is set, so
  // a run touches no more of them than its options use.
  run.candidate_limit = CANDIDATE_LIMIT;
  files.log_fd = -1;
  files.data_fd = -1;
  option_state o = {run, files, false, !quiet_requested(argc, argv), false, nullptr, nullptr,
                    nullptr};
  option_parser options;
  int letter;
  while ((letter = option_next(&options, argc, argv, IPSIFT_OPTIONS)) != OPTION_END)
    option_apply(o, letter, options.argument);

  // A log file wants every entry, whatever -q said.
  if (files.log_fd != -1)
    files.log.writer = &files.log_writer;
  else if (o.verbose)
    files.log.writer = &error_stream;

  // A zone that no query name can be built under would cost every message a
  // full timeout and let it through.
  uint32_t reversed_max = run.ipv6 ? REVERSED_V6_MAX : REVERSED_V4_MAX;
  bool domain_rules = false;
  for (int i = 0; i < run.zone_count; ++i) {
    const char *argument = run.zone_rules[i].zone.data;
    const bool of_domain = rule_asks_domain(run.zone_rules[i].kind);
    domain_rules = domain_rules || of_domain;
    const char *problem =
        zone_problem(run.zone_rules[i].zone, of_domain ? uint32_t{DOMAIN_MIN} : reversed_max);
    if (problem) refuse("bad zone ", argument, problem);
    // The A lookup takes a name of digits and dots for the addresses it
    // writes out and answers it itself, without a query, as it answers a
    // literal address. Under a zone of digits and dots every relay's IPv4
    // query name is one: "-A 127.0.0.2" blocks every relay and
    // "-a 127.0.0.2" none, with no list server at all (to try a delivery
    // line, or a test without a network). Such a rule's names go to the
    // lookup as text, where that test is made; other names go in wire
    // form. A sender's domain always goes as text.
    zone_rule &rule = run.zone_rules[i];
    rule.names_literal = !rule_asks_domain(rule.kind);
    for (uint32_t j = 0; j < rule.zone.length; ++j)
      rule.names_literal = rule.names_literal && ((rule.zone[j] >= '0' && rule.zone[j] <= '9') ||
                                                  rule.zone[j] == '.');
  }
  run_questions_plan(run);
  if (run.score_mode && run.zone_count == 0)
    refuse("-T needs one or more list rules", nullptr, nullptr);
  if (run.zone_count == 0 && !run.rules_path)
    refuse("you must supply one or more DNS list address or a CDB rule file", nullptr, nullptr);
  if (o.weighted && !run.score_mode) refuse("a rule's weight needs -T", nullptr, nullptr);
  // -C rules weigh nothing: with only them no score is ever counted.
  int reachable = 0;
  bool weighed = false;
  for (int i = 0; i < run.zone_count; ++i) {
    const zone_rule &rule = run.zone_rules[i];
    if (rule.kind == rule_kind::record_allows) continue;
    weighed = true;
    if (rule.weight > 0) reachable += rule.weight;
  }
  if (run.score_mode && !weighed)
    refuse("-T needs one or more list rules other than -C", nullptr, nullptr);
  if (o.try_text && !try_address_read(run, o.try_text))
    refuse("unable to parse IP ", o.try_text, nullptr);
  // The envelope is read where it is used: here for -d, and by the
  // activity log's verdict line.
  if (domain_rules) sender_domain_read(run, environment_value("SENDER"));
  if (options.index < argc) {
    if (run.trying) refuse("-t checks an address, not a message: no dir", nullptr, nullptr);
    run.condredirect_mode = false;
    run.delivery_dir = argv[options.index];
    if (!delivery_dir_valid(run.delivery_dir))
      refuse("spam delivery path must start with . or / and end with /.", nullptr, nullptr);
  }
  // Each rule counts once a message: the positive weights together are the
  // most a score can be.
  if (run.score_mode && reachable < run.threshold) {
    char sum[ULONG_TEXT_MAX + 1];
    sum[ulong_format(sum, static_cast<uint64_t>(reachable))] = 0;
    option_warning(o, 'T', o.threshold_text, " cannot be reached: the positive weights add up to ",
                   sum, nullptr);
  }
}
