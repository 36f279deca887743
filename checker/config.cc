// The checker's command line: options into the run configuration, the
// usage and version texts, the -l and -L files, and the checks that refuse
// a command line naming nothing to check or a malformed Maildir path.
#include "config.h"

#include <unistd.h>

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
    "  -c       turn on condredirect compatibility mode\n",
    "  -i NUM   ignore first ``NUM'' IPs found in the header\n",
    "  -x IP    do not check ``IP'', try to find other address in header\n",
    "  -v       verbose (debug) mode\n",
    "  -V       show program version\n",
    "  -q       quiet mode (suppress any output)\n",
    "  -p       don't check private IP class:\n",
    "             127.0.0.0   - 127.255.255.255\n",
    "             10.0.0.0    - 10.255.255.255\n",
    "             172.16.0.0  - 172.31.255.255\n",
    "             192.168.0.0 - 192.168.255.255\n",
    "  -m       check all IPs in email (default: check only first IP)\n",
    "  -l log   write program action to ``log'' file\n",
    "  -L data  write blocked IP to ``data'' file\n",
    "  -r addr  use ``addr'' for RBL checking (if TXT record exist block mail)\n",
    "  -R addr  use ``addr'' for RBL reverted checking (if TXT record NOT exist block mail)\n",
    "  -C addr  use ``addr'' for one time RBL checking (if TXT or A record exist don't block mail)\n",
    "  -a addr  use ``addr'' for anti-RBL checking (if A record NOT exist block mail)\n",
    "  -A addr  use ``addr'' for anti-RBL reverted checking (if A record exist block mail)\n",
    "  -X cdb   check IP from tcpserver-style ``cdb'' file (IP:deny block mail from that IP)\n",
    "  -A, -a and -C take ``addr=CODES'': only the answer codes CODES count (a.b.c.d,a.b.c.d-a.b.c.e)\n",
    "  -n NUM   check at most ``NUM'' distinct IPs of a message (1 to 1000, default 64)\n",
    "  -w SECS  wait at most ``SECS'' seconds for the DNS answers of a message\n",
    "  -6       check IPv6 relays too\n",
    "\nYou must specify one or more (max 32) RBL address, example:\n",
    " ipsift -r rbl.example.org -r dnsbl.example.net -r relays.example.org\n\n",
    "You can ignore (-x option) no more than 16 IP address\n\n",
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
  fatal_exit(111, IPSIFT_FATAL, problem, argument, why ? ": " : nullptr, why, nullptr, nullptr);
}

void out_of_memory(void) { refuse("out of memory", nullptr, nullptr); }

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

static void zone_rule_add(option_state &o, int letter, const char *argument, zone_kind kind,
                          bool reverted, bool one_time) {
  // Options past the table's end are dropped: their zones are never asked.
  run_config &run = o.run;
  if (run.zone_count >= ZONE_RULES_MAX) {
    option_warning(o, letter, argument, " dropped: at most 32 list rules", nullptr, nullptr);
    return;
  }
  zone_rule rule = {text_range(argument), kind, reverted, one_time, nullptr, false,
                    {NO_QUESTION, NO_QUESTION}};
  // An A rule may name the answer codes that count: zone=CODES.
  uint32_t equals = byte_find(rule.zone.data, rule.zone.length, '=');
  if (kind == zone_kind::a && equals < rule.zone.length) {
    rule.filter = argument + equals + 1;
    rule.zone = rule.zone.first(equals);
    if (!answer_filter_valid(rule.filter)) refuse("bad answer codes in ", argument, nullptr);
  }
  run.zone_rules[run.zone_count++] = rule;
}

static void ignore_add(option_state &o, const char *text) {
  run_config &run = o.run;
  if (run.ignore_count >= IGNORE_MAX) {
    option_warning(o, 'x', text, " dropped: at most 16 addresses to ignore", nullptr,
                   nullptr);
    return;
  }
  ip_network &net = run.ignore_list[run.ignore_count];
  // A network is "address/prefix" and nothing else; a dotted IPv4 address
  // may be followed by anything; an IPv6 address must be the whole argument.
  ipv4_addr v4;
  ipv6_addr v6;
  uint32_t length = text_length(text);
  if (byte_find(text, length, '/') < length) {
    switch (ip_network_scan(text, &net)) {
      case 1: break;
      case -1: refuse("bad network ", text, "prefix length out of range");
      case -2: refuse("bad network ", text, "host bits set");
      default: refuse("unable to parse IP ", text, nullptr);
    }
  } else if (ipv4_scan(text, &v4) != 0) {
    net = {ip_address_from_v4(v4), 32};
  } else if (length > 0 && ipv6_scan_bytes(text, length, &v6) == length) {
    net.addr = ip_address_from_v6(v6);
    net.prefix = net.addr.family == ip_family::v4 ? 32 : 128;
  } else {
    refuse("unable to parse IP ", text, nullptr);
  }
  ++run.ignore_count;
}

static void skip_set(option_state &o, const char *text) {
  uint64_t n;
  uint32_t digits = ulong_scan(text, &n);
  // Honoured as written: a whole number from 1 to 10. Past two digits
  // (leading zeros aside) a number is above 10, whatever value the scan's
  // wrapping left.
  uint32_t zeros = 0;
  while (zeros < digits && text[zeros] == '0') ++zeros;
  bool honoured = digits > 0 && text[digits] == 0 && digits - zeros <= 2 && n >= 1 &&
                  n <= SKIP_COUNT_MAX;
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

// A whole number from 1 to max, and nothing else.
static uint32_t bounded_number(const char *text, uint32_t max, const char *problem) {
  uint64_t n;
  uint32_t digits = ulong_scan(text, &n);
  if (digits == 0 || digits > 10 || text[digits] != 0 || n == 0 || n > max)
    refuse(problem, text, nullptr);
  return static_cast<uint32_t>(n);
}

// Opens path for appending and sets up writer over it; the descriptor.
static int writer_open(const char *path, iobuf &writer, char *memory) {
  int fd = file_open_append(path);
  if (fd == -1)
    fatal_exit(111, IPSIFT_FATAL, "unable to write ", path, ": ", nullptr, nullptr,
               &errno_record);
  iobuf_init(&writer, iobuf_write_op, fd, memory, IOBUF_SIZE);
  return fd;
}

static void option_apply(option_state &o, int letter, const char *argument) {
  run_config &run = o.run;
  switch (letter) {
    case 'r': zone_rule_add(o, letter, argument, zone_kind::txt, false, false); break;
    case 'R': zone_rule_add(o, letter, argument, zone_kind::txt, true, false); break;
    case 'A': zone_rule_add(o, letter, argument, zone_kind::a, false, false); break;
    case 'a': zone_rule_add(o, letter, argument, zone_kind::a, true, false); break;
    case 'C': zone_rule_add(o, letter, argument, zone_kind::a, false, true); break;
    case 'X': run.rules_path = argument; break;
    case 'x': ignore_add(o, argument); break;
    case 'i': skip_set(o, argument); break;
    case 'n':
      run.candidate_limit = bounded_number(argument, CANDIDATE_LIMIT_MAX, "bad candidate limit ");
      break;
    case 'w':
      run.budget_seconds = bounded_number(argument, BUDGET_SECONDS_MAX, "bad time budget ");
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
      o.files.log_fd = writer_open(argument, o.files.log_writer, log_memory);
      break;
    case 'L': o.files.data_fd = writer_open(argument, o.files.data_writer, data_memory); break;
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
    if (++label > 63) return "label over 63 bytes";
  }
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
static uint8_t question_of(run_config &run, int rule_index, zone_kind kind) {
  const zone_rule &rule = run.zone_rules[rule_index];
  for (int q = 0; q < run.question_count; ++q) {
    zone_question &question = run.questions[q];
    if (question.kind != kind || !zones_same(question.zone, rule.zone)) continue;
    question.last_rule = static_cast<uint8_t>(rule_index);
    return static_cast<uint8_t>(q);
  }
  run.questions[run.question_count] = {rule.zone, kind, rule.digits_only,
                                       static_cast<uint8_t>(rule_index)};
  return static_cast<uint8_t>(run.question_count++);
}

// Every rule asks the A question (for a TXT rule, so that a list's error
// code can void its text); TXT rules and one-time rules the TXT question.
void run_questions_plan(run_config &run) {
  for (int i = 0; i < run.zone_count; ++i) {
    zone_rule &rule = run.zone_rules[i];
    rule.question[0] = question_of(run, i, zone_kind::a);
    if (rule.kind == zone_kind::txt || rule.one_time)
      rule.question[1] = question_of(run, i, zone_kind::txt);
  }
}

static bool delivery_dir_valid(const char *dir) {
  uint32_t n = text_length(dir);
  return n > 0 && (dir[0] == '.' || dir[0] == '/') && dir[n - 1] == '/';
}

// Whether -q is among the options. It keeps back every warning, also those
// of options before it, so the options are read once for it first.
static bool quiet_requested(int argc, char **argv) {
  bool quiet = false;
  int letter;
  while ((letter = option_scan(argc, argv, IPSIFT_OPTIONS)) != OPTION_END)
    quiet = quiet || letter == 'q';
  option_index = 1;
  option_offset = 0;
  return quiet;
}

void config_read(int argc, char **argv, run_config &run, run_files &files) {
  run = {};
  run.candidate_limit = CANDIDATE_LIMIT;
  files = {};
  files.log_fd = -1;
  files.data_fd = -1;
  option_state o = {run, files, false, !quiet_requested(argc, argv)};
  int letter;
  while ((letter = option_next(argc, argv, IPSIFT_OPTIONS)) != OPTION_END)
    option_apply(o, letter, option_argument);

  // A log file wants every entry, whatever -q said.
  if (files.log_fd != -1)
    files.log.writer = &files.log_writer;
  else if (o.verbose)
    files.log.writer = &error_stream;

  // A zone that no query name can be built under would cost every message a
  // full timeout and let it through.
  uint32_t reversed_max = run.ipv6 ? REVERSED_V6_MAX : REVERSED_V4_MAX;
  for (int i = 0; i < run.zone_count; ++i) {
    const char *argument = run.zone_rules[i].zone.data;
    const char *problem = zone_problem(run.zone_rules[i].zone, reversed_max);
    if (problem) refuse("bad zone ", argument, problem);
    zone_rule &rule = run.zone_rules[i];
    rule.digits_only = true;
    for (uint32_t j = 0; j < rule.zone.length; ++j)
      rule.digits_only = rule.digits_only && ((rule.zone[j] >= '0' && rule.zone[j] <= '9') ||
                                              rule.zone[j] == '.');
  }
  run_questions_plan(run);
  if (run.zone_count == 0 && !run.rules_path)
    refuse("you must supply one or more RLB list address or a CDB rule file", nullptr, nullptr);
  if (option_index < argc) {
    run.condredirect_mode = false;
    run.delivery_dir = argv[option_index];
    if (!delivery_dir_valid(run.delivery_dir))
      refuse("spam delivery path must start with . or / and end with /.", nullptr, nullptr);
  }
}
