// The checker's command line: options into the run configuration, the
// usage and version texts, the -l and -L files, and the checks that refuse
// a command line naming nothing to check or a malformed Maildir path.
#include "config.h"

#include <unistd.h>

#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/option.h"
#include "../support/text.h"

run_config run = {
    .zone_rules = {},
    .zone_count = 0,
    .ignore_list = {},
    .ignore_count = 0,
    .skip_count = 0,
    .check_all = 0,
    .skip_private = 0,
    .condredirect_mode = 0,
    .spam_headers = 0,
    .verbose = 0,
    .quiet = 0,
    .rules_path = nullptr,
    .delivery_dir = nullptr,
    .activity_log = &error_stream,
    .log_fd = -1,
    .log_writer = {},
    .data_fd = -1,
    .data_writer = {},
    .query_seed = {},
};
dynstr block_reason;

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

void out_of_memory(void) {
  fatal_exit(111, IPSIFT_FATAL, "out of memory", nullptr, nullptr, nullptr, nullptr, nullptr);
}

[[noreturn]] static void version_exit(void) {
  iobuf_put_text(&error_stream, IPSIFT_VERSION " - maintained by the ipsift developers\n");
  iobuf_flush(&error_stream);
  _exit(111);
}

static void zone_rule_add(const char *zone, zone_kind kind, int reverted, int one_time) {
  // Options past the table's end are dropped: their zones are never asked.
  if (run.zone_count >= ZONE_RULES_MAX) return;
  run.zone_rules[run.zone_count++] = {zone, kind, reverted, one_time};
}

static void ignore_add(const char *text) {
  if (run.ignore_count >= IGNORE_MAX) return;
  if (ipv4_scan(text, &run.ignore_list[run.ignore_count]) == 0)
    fatal_exit(111, IPSIFT_FATAL, "unable to parse IP ", text, nullptr, nullptr, nullptr,
               nullptr);
  ++run.ignore_count;
}

static void skip_set(const char *text) {
  uint64_t n;
  ulong_scan(text, &n);
  if (n == 0) n = 1;
  if (n > SKIP_COUNT_MAX) n = SKIP_COUNT_MAX;
  run.skip_count = n;
  run.check_all = 1;
}

// Opens path for appending and sets up writer over it; the descriptor.
static int writer_open(const char *path, iobuf *writer, char *memory) {
  int fd = file_open_append(path);
  if (fd == -1)
    fatal_exit(111, IPSIFT_FATAL, "unable to write ", path, ": ", nullptr, nullptr,
               &errno_record);
  iobuf_init(writer, iobuf_write_op, fd, memory, IOBUF_SIZE);
  return fd;
}

static void option_apply(int letter, const char *argument) {
  switch (letter) {
    case 'r': zone_rule_add(argument, ZONE_TXT, 0, 0); break;
    case 'R': zone_rule_add(argument, ZONE_TXT, 1, 0); break;
    case 'A': zone_rule_add(argument, ZONE_A, 0, 0); break;
    case 'a': zone_rule_add(argument, ZONE_A, 1, 0); break;
    case 'C': zone_rule_add(argument, ZONE_A, 0, 1); break;
    case 'X': run.rules_path = argument; break;
    case 'x': ignore_add(argument); break;
    case 'i': skip_set(argument); break;
    case 'm': run.check_all = 1; break;
    case 'p': run.skip_private = 1; break;
    case 'c': run.condredirect_mode = 1; break;
    case 's': run.spam_headers = 1; break;
    case 'v': run.verbose = 1; break;
    case 'q':
      run.quiet = 1;
      run.verbose = 0;
      break;
    case 'l':
      run.verbose = 1;
      run.log_fd = writer_open(argument, &run.log_writer, log_memory);
      run.activity_log = &run.log_writer;
      break;
    case 'L': run.data_fd = writer_open(argument, &run.data_writer, data_memory); break;
    case 'V': version_exit();
    default: usage_exit();  // -h, and '?' after the parser's own message
  }
}

static int delivery_dir_valid(const char *dir) {
  uint32_t n = text_length(dir);
  return n > 0 && (dir[0] == '.' || dir[0] == '/') && dir[n - 1] == '/';
}

void config_read(int argc, char **argv) {
  int letter;
  while ((letter = option_next(argc, argv, "a:A:cC:hi:l:L:mpqr:R:svVx:X:")) != OPTION_END)
    option_apply(letter, option_argument);

  // A log file wants every entry, whatever -q said.
  if (run.log_fd != -1) run.verbose = 1;
  if (run.zone_count == 0 && !run.rules_path)
    fatal_exit(111, IPSIFT_FATAL,
               "you must supply one or more RLB list address or a CDB rule file", nullptr,
               nullptr, nullptr, nullptr, nullptr);
  if (option_index < argc) {
    run.condredirect_mode = 0;
    run.delivery_dir = argv[option_index];
    if (!delivery_dir_valid(run.delivery_dir))
      fatal_exit(111, IPSIFT_FATAL, "spam delivery path must start with . or / and end with /.",
                 nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}
