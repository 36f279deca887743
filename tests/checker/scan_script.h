// A header scan driven from a test, beside a plain model of what it must
// give.
//
//   model_scan      checks the relays of a header one after another, rule
//                   after rule, with the scripted answers: the outcome, the
//                   whole score and the activity log's entry texts
//   scripted_scan   runs the real scan on the header (a file, or a pipe fed
//                   in pieces between answers); every lookup is moved onto
//                   a socketpair, and the lookups are answered one at a
//                   time, the lowest rank first among those out
//
// Answers are scripted per relay and question (run.questions); a question
// not in the table is answered "no such name". A zone's test entry is
// scripted under test_key(kind) and the zone's A question. The lists' zones
// must not be made of digits and dots (such names are answered without a
// lookup).
#ifndef TESTS_CHECKER_SCAN_SCRIPT_H
#define TESTS_CHECKER_SCAN_SCRIPT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../checker/answer.h"
#include "../../checker/config.h"
#include "../../checker/scanner.h"
#include "../../checker/reading.h"
#include "../../checker/zones.h"
#include "../../resolver/random.h"
#include "../../support/iobuf.h"
#include "../../received/field.h"

namespace scan_script {

enum class reply_kind { nxdomain, a, txt, bad };

struct reply {
  reply_kind kind = reply_kind::nxdomain;
  std::string value;  // a: dotted address; txt: the text
};

// (relay text, question index) -> the reply.
using answers = std::map<std::pair<std::string, int>, reply>;
using answer_fn = std::function<reply(const std::string &relay, int question)>;
// The same keys -> the rank of the lookup's answer (lowest first).
using rank_fn = std::function<int(const std::string &relay, int question)>;

// The key of a zone's test entry asked of a kind of subject, in place of
// the relay's text.
inline std::string test_key(test_kind kind) {
  static const char *const keys[TEST_KINDS] = {"test 127.0.0.1", "test ::ffff:7f00:1",
                                               "test invalid"};
  return keys[static_cast<int>(kind)];
}

inline answer_fn from_table(const answers &table) {
  return [&table](const std::string &relay, int question) {
    auto it = table.find({relay, question});
    return it == table.end() ? reply() : it->second;
  };
}

struct result {
  int verdict = 0;
  std::string candidate;  // when blocked
  std::string reason;     // when blocked
  uint32_t failed = 0;
  std::vector<std::string> log;
  // -T: the score written (the model's is whole); open: "S+", at least S.
  int score = 0;
  bool score_open = false;

  bool operator==(const result &o) const {
    return verdict == o.verdict && candidate == o.candidate && reason == o.reason &&
           failed == o.failed && log == o.log;
  }
};

inline std::string address_text(const ip_address &a) {
  char t[IP_TEXT_MAX];
  return std::string(t, ip_address_format(t, a));
}

// A field that names more relays than are kept.
inline std::string overfull_field() {
  std::string helo;
  for (int i = 1; i <= FIELD_READINGS_MAX; ++i) helo += "(" + std::to_string(i) + ".6.6.6) by x ";
  return "Received: from " + helo +
         "(192.0.2.66)\n\tby mx.example.org (Postfix) with ESMTP id 4\n"
         "\tfor <u@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
}

// The server the tests' lookups are sent to (nothing listens there).
constexpr char SERVER[] = "127.0.0.201";

// What the log writes of outside text.
inline std::string safe(const std::string &text, bool tabs_as_spaces, bool *cut) {
  std::string out;
  *cut = text.size() > LOG_TEXT_CUT;
  for (size_t i = 0; i < text.size() && i < LOG_TEXT_CUT; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' && tabs_as_spaces) c = ' ';
    out += (c < 32 || c > 126) ? '?' : static_cast<char>(c);
  }
  return out;
}

inline std::string reversed_name(const ip_address &a, byte_range zone) {
  char name[QUERY_NAME_SIZE];
  return std::string(name, zone_query_name(name, a, zone));
}

// The plain model: one relay after another, rule after rule, each rule
// as its option letter says. In score mode it waits for every answer.
class model {
 public:
  model(const run_config &run, const answer_fn &table) : run_(run), table_(table) {}

  result scan(const std::string &header) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < header.size();) {
      size_t end = header.find('\n', at);
      size_t next = end == std::string::npos ? header.size() : end + 1;
      std::string line = header.substr(at, next - at);
      if (line == "\n") break;
      lines.push_back(line);
      at = next;
    }
    skip_ = run_.skip_count;
    for (size_t i = 0; i < lines.size() && !ended_;) {
      // A field: a line and the lines that continue it.
      std::string field = lines[i];
      header_entry(lines[i++]);
      while (i < lines.size() && (lines[i][0] == ' ' || lines[i][0] == '\t')) {
        field += lines[i];
        header_entry(lines[i++]);
      }
      if (field.compare(0, 15, "Received: from ") == 0) hop(field);
    }
    // The sender's domain, when the relays neither blocked nor allowed.
    if (!stopped_ && out_.verdict != 1 && !allowed_ && has_domain_rules()) {
      if (!run_.sender_domain.data) {
        entry(std::string("sender domain not checked: ") + run_.domain_problem);
      } else {
        std::string domain(run_.sender_domain.data, run_.sender_domain.length);
        int v = check(nullptr, domain, true, false, false);
        // A block by the domain names no relay.
        if (v == 1) {
          out_.verdict = 1;
          out_.candidate = "";
        }
      }
    }
    if (run_.score_mode && !stopped_ && !allowed_) out_.verdict = score_ >= run_.threshold;
    if (out_.verdict == 1 && run_.score_mode && !overfull_) out_.candidate = first_hit_;
    out_.score = score_;
    if (out_.verdict != 1) out_.reason.clear();
    if (header_more_) entry(std::to_string(header_more_) + " more header lines not logged");
    if (skip_more_) entry(std::to_string(skip_more_) + " more skip entries not logged");
    return out_;
  }

 private:
  // What each rule is: the letter of its option.
  char letter(const zone_rule &r) const {
    switch (r.kind) {
      case rule_kind::txt_blocks: return 'r';
      case rule_kind::no_txt_blocks: return 'R';
      case rule_kind::a_blocks: return 'A';
      case rule_kind::no_a_blocks: return 'a';
      case rule_kind::record_allows: return 'C';
      default: return 'd';
    }
  }
  bool has_domain_rules() const {
    for (int r = 0; r < run_.zone_count; ++r)
      if (letter(run_.zone_rules[r]) == 'd') return true;
    return false;
  }

  void entry(const std::string &text) { out_.log.push_back(text); }
  void header_entry(const std::string &line) {
    if (header_count_ == SCAN_LOG_LINES_MAX) {
      ++header_more_;
      return;
    }
    ++header_count_;
    std::string text = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    bool cut;
    std::string shown = safe(text, true, &cut);
    entry("header: " + shown + (cut ? "[cut]" : ""));
  }
  bool skip_entry(const std::string &text) {
    if (skip_count_ == SCAN_LOG_LINES_MAX) {
      ++skip_more_;
      return false;
    }
    ++skip_count_;
    entry(text);
    return true;
  }

  // The ignore list's and -p's skip entries of an address (log), and
  // whether they pass it over.
  bool passed_over(const ip_address &a, bool log) {
    std::string text = address_text(a);
    bool passed = false;
    for (int i = 0; i < run_.ignore_count; ++i) {
      if (!ip_network_contains(run_.ignore_list[i], a)) continue;
      passed = true;
      if (log) skip_entry("skip IP: " + text);
    }
    if (run_.skip_private && is_private_address(a)) {
      passed = true;
      if (log) skip_entry("skip private IP: " + text);
    }
    return passed;
  }

  void hop(const std::string &field) {
    dynstr_owner scratch;
    received_hop h =
        received_field_relay(byte_range(field.data(), static_cast<uint32_t>(field.size())), scratch);
    if (h.finding == hop_finding::none) {
      auth_open_ = false;
      return;
    }
    if (h.finding == hop_finding::overfull) {
      entry("a field names more than 16 relays: blocked");
      out_.verdict = 1;
      out_.candidate = "";
      out_.reason = "a Received field names more than 16 relays";
      ended_ = stopped_ = overfull_ = true;
      return;
    }
    if (h.finding == hop_finding::readings) {
      readings(h);
      return;
    }
    const ip_address &a = h.reading[0];
    std::string text = address_text(a);
    // A repeat gives its first answer: not blocked; unless it came in
    // authenticated.
    for (const std::string &c : checked_)
      if (c == text && !h.auth_protocol) return;
    if (passed_over(a, true)) return;
    if (skip_ > 0) {
      --skip_;
      return;
    }
    // A skip a field that may be the site's own hop took may be this one's:
    // it takes none of the bound, and nothing allows it.
    const bool owed = owed_ > 0;
    if (owed) --owed_;
    const bool first = first_open_ > 0;
    if (first) --first_open_;
    // An authenticated hop ends the scan; the first relay left so, with no
    // field without a relay before it, is the site's own user's, and ends
    // the message.
    if (h.auth_protocol && !owed) {  // a skipped relay's would end nothing
      entry("authenticated hop: " + text + " with " + h.auth_protocol + ", scan stopped");
      ended_ = true;
      stopped_ = first && auth_open_;
      return;
    }
    if (a.family == ip_family::v6 && !run_.ipv6) {
      skip_entry("skip IPv6 relay without -6: " + text);
      if (!run_.check_all) ended_ = true;
      return;
    }
    // After a field in doubt that may be the site's own hop, the relays
    // that may be the first left may be the sender's: checked in doubt.
    const bool in_doubt = first && first_in_doubt_;
    const bool doubtful = in_doubt || owed;
    std::vector<std::string> &kept = doubtful ? checked_doubtful_ : checked_;
    bool repeat = false;
    for (const std::string &c : kept) repeat = repeat || c == text;
    if (repeat) {
      if (!run_.check_all) ended_ = true;
      return;
    }
    // Readings of fields in doubt are distinct addresses checked too (but
    // those of fields that may be the site's own hop).
    if (!owed && bounded() >= run_.candidate_limit) {
      limit_entry();
      return;
    }
    if (room_used()) return;
    kept.push_back(text);
    if (owed) ++own_hop_checks_;
    if (!run_.score_mode) out_.reason.clear();
    int verdict = check(&a, text, false, !first, doubtful);
    if (verdict == 2) {  // allowed
      allowed_ = true;
      verdict = 0;
      if (run_.score_mode) ended_ = true;
    }
    if (!run_.score_mode) {
      out_.verdict = verdict;
      out_.candidate = verdict == 1 ? text : "";
    }
    if (verdict == 1 || !run_.check_all) ended_ = true;
  }

  // The addresses the bound on distinct addresses counts.
  size_t bounded() const { return checked_.size() + checked_doubtful_.size() - own_hop_checks_; }
  void limit_entry() {
    entry("limit of " + std::to_string(run_.candidate_limit) + " IPs reached, scan stopped");
    ended_ = true;
  }
  // The room past the bound used up before the bound is reached: readings
  // of fields that may be the site's own hop filled it, and the relay may
  // be among those left unread. Blocked, as for an overfull field.
  bool room_used() {
    if (checked_.size() + checked_doubtful_.size() < run_.candidate_limit + SCAN_CHECKED_PAST)
      return false;
    entry("fields that may be the site's own hops name more than 32 relays: blocked");
    out_.verdict = 1;
    out_.candidate = "";
    out_.reason = "Received fields that may be the site's own hops name more than 32 relays";
    ended_ = stopped_ = overfull_ = true;
    return true;
  }

  // A field in doubt: passed over when every reading is the site's own,
  // one relay for -i, never authenticated; each reading checked (past the
  // bound if the field began within it), and nothing allows one. With a
  // reading of the site's own it may be the site's own hop: the scan goes
  // on past it (without -m too), the next relay left may still be the
  // first, no authenticated hop below it is the site's own user's, and its
  // readings take none of the bound (SCAN_CHECKED_PAST past it at most,
  // and the message is blocked when they fill that room).
  void readings(const received_hop &h) {
    bool own = true, some_own = false;
    for (uint32_t i = 0; i < h.count; ++i) {
      const bool passed = passed_over(h.reading[i], false);
      own = own && passed;
      some_own = some_own || passed;
    }
    if (own) {
      for (uint32_t i = 0; i < h.count; ++i) passed_over(h.reading[i], true);
      return;
    }
    // One that may name no relay at all may be passed by too.
    some_own = some_own || h.maybe_none;
    if (some_own) {
      auth_open_ = false;
      first_in_doubt_ = true;
    }
    if (skip_ > 0) {
      --skip_;
      if (some_own) {
        ++first_open_;
        ++owed_;
      }
      return;
    }
    // A skip such a field took may be this one's: taken as one of them.
    bool owed = false;
    if (!some_own && owed_ > 0) {
      --owed_;
      owed = true;
    }
    const bool first = first_open_ > 0;
    if (first && !some_own) --first_open_;
    if (bounded() >= run_.candidate_limit) {
      limit_entry();
      return;
    }
    std::string all;
    for (uint32_t i = 0; i < h.count; ++i) all += (i ? ", " : "") + address_text(h.reading[i]);
    entry("readings disagree: " + all);
    for (uint32_t i = 0; i < h.count && !ended_; ++i) {
      const ip_address &a = h.reading[i];
      std::string text = address_text(a);
      if (passed_over(a, true)) continue;
      if (a.family == ip_family::v6 && !run_.ipv6) {
        skip_entry("skip IPv6 relay without -6: " + text);
        continue;
      }
      bool repeat = false;
      for (const std::string &c : checked_doubtful_) repeat = repeat || c == text;
      if (repeat) continue;
      if (room_used()) break;
      checked_doubtful_.push_back(text);
      if (some_own || owed) ++own_hop_checks_;
      if (!run_.score_mode) out_.reason.clear();
      int verdict = check(&a, text, false, !first, true);
      if (!run_.score_mode) {
        out_.verdict = verdict == 1;
        out_.candidate = verdict == 1 ? text : "";
      }
      if (verdict == 1) ended_ = true;
    }
    if (!run_.check_all && !some_own && !owed) ended_ = true;
  }

  reply answer(const std::string &subject, int question) const {
    return table_(subject, question);
  }

  std::string list(int n, const char *kind) const {
    return "list #" + std::to_string(n) + ", " + kind;
  }
  std::string failure(int n, const char *kind, const zone_rule &rule, const std::string &why) {
    return list(n, kind) + " lookup in " + std::string(rule.zone.data, rule.zone.length) +
           " failed: " + why + ", server " + SERVER;
  }

  // The zone's test entry, once per message and kind of subject: true when
  // the list lists it (broken).
  bool broken(const ip_address *relay, const zone_rule &rule) {
    const int q = rule.question[0];
    const test_kind kind = !relay ? test_kind::domain
                           : relay->family == ip_family::v4 ? test_kind::v4
                                                            : test_kind::v6;
    if (kind == test_kind::v4 && run_.questions[q].names_literal) return false;
    static const char *const shown[TEST_KINDS] = {"127.0.0.1", "::ffff:7f00:1", "invalid"};
    int first = 0;
    while (run_.zone_rules[first].question[0] != q) ++first;
    const byte_range &zone = run_.questions[q].zone;
    const std::string head =
        "list #" + std::to_string(first + 1) + ", " + std::string(zone.data, zone.length) + ": ";
    const std::string tested = shown[static_cast<int>(kind)];
    reply t = answer(test_key(kind), q);
    bool listed = false;
    std::string text = head + "test entry " + tested + " not listed";
    if (t.kind == reply_kind::bad) {
      text = head + "test entry " + tested + " lookup failed: bad answer, server " + SERVER;
    } else if (t.kind == reply_kind::a) {
      if (t.value.compare(0, 12, "127.255.255.") == 0) {
        text = head + "test entry " + tested + " lookup failed: list error code " + t.value +
               ", server " + SERVER;
      } else if (t.value.compare(0, 4, "127.") == 0) {
        listed = true;
        text = head + "lists its test entry " + tested + ", answers ignored";
      } else {
        text += " (A record: " + t.value + ", not a list answer)";
      }
    }
    if (tests_logged_.insert({static_cast<int>(kind), q}).second) entry(text);
    return listed;
  }

  static bool in_filter(const zone_rule &rule, const ipv4_addr &code) {
    return !rule.filter.data || answer_filter_match(rule.filter, code);
  }

  void count(int r, const std::string &subject, bool of_domain, const std::string &code) {
    const zone_rule &rule = run_.zone_rules[r];
    counted_ |= 1u << r;
    score_ += rule.weight;
    if (!of_domain && first_hit_.empty()) first_hit_ = subject;
    (void)code;
  }

  // One subject through the rules of its kind (a relay after the first
  // left: those without /first): 1 blocked, 2 allowed, 0 not blocked. For
  // a reading in doubt neither a -C hit nor a negative weight counts.
  int check(const ip_address *relay, const std::string &subject, bool of_domain, bool later,
            bool doubtful) {
    for (int r = 0; r < run_.zone_count; ++r) {
      const zone_rule &rule = run_.zone_rules[r];
      const char kind = letter(rule);
      if ((kind == 'd') != of_domain) continue;
      if (run_.score_mode && (counted_ & (1u << r))) continue;
      if (rule.first_only && later) continue;
      const int n = r + 1;
      const std::string zone(rule.zone.data, rule.zone.length);
      if (relay) {
        entry(std::string(kind == 'C' ? "one time " : "") + "checking: " +
              reversed_name(*relay, rule.zone));
      } else {
        entry("checking: " + subject + "." + zone);
      }
      if (broken(relay, rule)) {
        out_.failed |= 1u << r;
        continue;
      }
      reply ra = answer(subject, rule.question[0]);
      bool is_error = ra.kind == reply_kind::a && ra.value.compare(0, 12, "127.255.255.") == 0;
      int decided = -1;       // 1 hit, 2 allows
      std::string code_seen;  // the code a filter matched
      bool go_on_to_txt = kind == 'r' || kind == 'R';
      if (kind == 'A' || kind == 'a' || kind == 'C' || kind == 'd') {
        if (ra.kind == reply_kind::bad) {
          entry(failure(n, "A", rule, "bad answer"));
          out_.failed |= 1u << r;
          go_on_to_txt = kind == 'C';
        } else if (is_error) {
          entry(failure(n, "A", rule, "list error code " + ra.value));
          out_.failed |= 1u << r;
        } else {
          bool found = false;
          if (ra.kind != reply_kind::a) {
            entry(subject + " no A record");
          } else {
            ipv4_addr code;
            if (ipv4_scan(ra.value.c_str(), &code) == 0) abort();  // a script's own mistake
            if (code.octet[0] != 127) {
              entry(list(n, "A") + " record: " + ra.value + ", not a list answer");
            } else {
              found = in_filter(rule, code);
              std::string suffix;
              std::string filter(rule.filter.data ? rule.filter.data : "", rule.filter.length);
              if (rule.filter.data) suffix = std::string(found ? ", in " : ", not in ") + filter;
              entry(list(n, "A") + " record: " + ra.value + suffix);
              if (found && rule.filter.data) code_seen = ra.value;
            }
          }
          if (kind == 'C') {
            if (found) decided = 2;
            else go_on_to_txt = true;
          } else if (found != (kind == 'a')) {
            decided = 1;
            if (!run_.score_mode) {
              out_.reason = (of_domain ? "sender domain " + subject : subject) +
                            (kind == 'a' ? " is NOT listed in " : " is listed in ") + zone;
              if (!code_seen.empty() && kind != 'a') out_.reason += " (" + code_seen + ")";
            }
          }
        }
      }
      if (decided == -1 && go_on_to_txt) {
        if (kind != 'C' && is_error) {
          entry(failure(n, "A", rule, "list error code " + ra.value));
          out_.failed |= 1u << r;
        } else {
          // A TXT rule whose A lookup failed: its text stands, and the
          // failure is logged (not warned).
          if (kind != 'C' && ra.kind == reply_kind::bad) entry(failure(n, "A", rule, "bad answer"));
          reply rt = answer(subject, rule.question[1]);
          if (rt.kind == reply_kind::bad) {
            entry(failure(n, "TXT", rule, "bad answer"));
            out_.failed |= 1u << r;
          } else {
            bool found = rt.kind == reply_kind::txt && !rt.value.empty();
            if (found) {
              bool cut;
              std::string shown = safe(rt.value, false, &cut);
              entry(list(n, "TXT") + " record: " + shown + (cut ? "[cut]" : ""));
            } else {
              entry(subject + " no TXT record");
            }
            if (kind == 'C') {
              if (found) decided = 2;
            } else if (found != (kind == 'R')) {
              decided = 1;
              if (!run_.score_mode) out_.reason = kind == 'r' ? rt.value : "No TXTs for " + subject;
            }
          }
        }
      }
      if (doubtful && (decided == 2 || (decided == 1 && run_.score_mode && rule.weight < 0)))
        decided = -1;
      if (decided == 2) return 2;
      if (decided == 1) {
        if (!run_.score_mode) return 1;
        count(r, subject, of_domain, code_seen);
      }
    }
    return 0;
  }

  const run_config &run_;
  const answer_fn &table_;
  result out_;
  std::vector<std::string> checked_, checked_doubtful_;
  size_t own_hop_checks_ = 0;  // readings checked of fields that may be the site's own hop
  uint64_t skip_ = 0;
  uint32_t first_open_ = 1;  // relays to come past the filters that may be the first left
  bool first_in_doubt_ = false;  // a field that may be the site's own hop came before them
  uint32_t owed_ = 0;  // skips such fields took that the next relays would have taken
  bool auth_open_ = true;    // no field without a relay has come yet
  bool ended_ = false;
  bool stopped_ = false;  // the first relay left came in authenticated: the message ends
  bool overfull_ = false;  // a field named more relays than are checked: blocked
  bool allowed_ = false;
  uint32_t counted_ = 0;
  std::set<std::pair<int, int>> tests_logged_;  // (kind, question)
  int score_ = 0;
  std::string first_hit_;
  uint32_t header_count_ = 0, skip_count_ = 0;
  uint64_t header_more_ = 0, skip_more_ = 0;
};

inline result model_scan(const std::string &header, const run_config &run,
                         const answer_fn &table) {
  return model(run, table).scan(header);
}

// The real scan.

inline std::string &captured_log() {
  static std::string text;
  return text;
}

inline int capture(int, char *bytes, uint32_t length) {
  captured_log().append(bytes, length);
  return static_cast<int>(length);
}

inline std::vector<std::string> entry_texts(const std::string &log) {
  std::vector<std::string> texts;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    texts.push_back(line.substr(line.find(' ', 26) + 1));
    at = end + 1;
  }
  return texts;
}

// The reply to a query as the test's list gives it.
inline std::string reply_bytes(const unsigned char *query, uint32_t length, const reply &r) {
  std::string m(reinterpret_cast<const char *>(query), length);
  m[2] = static_cast<char>(0x81);
  m[3] = static_cast<char>(r.kind == reply_kind::nxdomain ? 0x83 : 0x80);
  if (r.kind == reply_kind::nxdomain) return m;
  m[7] = 1;  // one answer record
  if (r.kind == reply_kind::bad) return m;  // which is missing
  m += std::string("\xc0\x0c", 2);
  if (r.kind == reply_kind::a) {
    ipv4_addr a;
    if (ipv4_scan(r.value.c_str(), &a) == 0) abort();  // a script's own mistake
    m += std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 10);
    m += std::string(reinterpret_cast<const char *>(a.octet), 4);
  } else {
    std::string text = r.value.substr(0, 255);
    m += std::string("\x00\x10\x00\x01\x00\x00\x00\x3c\x00", 9);
    m += static_cast<char>(text.size() + 1);
    m += static_cast<char>(text.size());
    m += text;
  }
  return m;
}

class runner {
 public:
  runner(const run_config &run, const answer_fn &table, const rank_fn &ranks)
      : run_(run), table_(table), ranks_(ranks) {}

  // pieces: the header is given in these sizes through a pipe, a piece
  // between two answers; empty: the header is a file.
  result scan(scan_state &state, const std::string &header, const std::vector<size_t> &pieces) {
    captured_log().clear();
    iobuf writer;
    char memory[IOBUF_SIZE];
    iobuf_init(&writer, capture, -1, memory, sizeof memory);
    activity_log log;
    log.writer = &writer;

    int input = -1;
    std::thread feeder;
    if (pieces.empty()) {
      input = memfd_create("header", 0);
      if (write(input, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
        abort();
      lseek(input, 0, SEEK_SET);
    } else {
      // Another writer, as a delivery's would be: a piece, a pause, the next.
      int ends[2];
      if (pipe(ends) != 0) abort();
      input = ends[0];
      int feed = ends[1];
      feeder = std::thread([feed, &header, &pieces]() {
        size_t fed = 0;
        for (size_t i = 0; fed < header.size(); ++i) {
          size_t n = i < pieces.size() ? pieces[i] : header.size() - fed;
          if (n > header.size() - fed) n = header.size() - fed;
          if (write(feed, header.data() + fed, n) != static_cast<ssize_t>(n)) break;
          fed += n;
          usleep(50);
        }
        close(feed);
      });
    }

    scan_outcome outcome;
    scan_start(state, run_, log, input, outcome);
    while (!scan_turn(state)) {
      take_sockets(state);
      int slot = next_answer(state);
      if (slot >= 0) answer_slot(state, slot);
      scan_wait(state);
    }
    scan_finish(state);
    iobuf_flush(&writer);
    close(input);
    if (feeder.joinable()) feeder.join();
    for (auto &p : theirs_) close(p.second);
    theirs_.clear();

    result r;
    r.verdict = outcome.result == verdict::blocked ? 1 : 0;
    if (outcome.result == verdict::blocked) {
      r.candidate = outcome.address_blocked ? address_text(outcome.candidate) : "";
      r.reason.assign(outcome.reason.data, outcome.reason.length);
    }
    r.failed = outcome.failed_rules;
    r.log = entry_texts(captured_log());
    r.score_open = outcome.score_open;
    r.score = outcome.score_open ? outcome.score_least : outcome.score.total;
    block_free(outcome.reason.data);
    return r;
  }

 private:
  // Every running exchange on an IPv4 socket of its own goes onto a
  // socketpair, whose other end the test answers.
  void take_sockets(scan_state &s) {
    for (uint32_t slot = 0; slot < s.batch.slots_made; ++slot) {
      dns_lookup &l = s.batch.lookup[slot];
      if (l.state != lookup_state::running) continue;
      sockaddr_storage local = {};
      socklen_t size = sizeof local;
      if (getsockname(l.exchange.socket.get(), reinterpret_cast<sockaddr *>(&local), &size) != 0)
        abort();
      if (local.ss_family != AF_INET) continue;
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0) abort();
      fcntl(ends[0], F_SETFL, O_NONBLOCK);
      l.exchange.socket.reset(ends[0]);
      auto old = theirs_.find(slot);
      if (old != theirs_.end()) close(old->second);
      theirs_[slot] = ends[1];
      answered_.erase(slot);
    }
  }

  // The relay and question of a slot's lookup, from the checked addresses.
  bool key_of(const scan_state &s, uint32_t slot, std::pair<std::string, int> *key) const {
    for (int k = 0; k < TEST_KINDS; ++k)
      for (int q = 0; q < run_.question_count; ++q)
        if (s.tests.of[k].slot[q] == slot) {
          *key = {test_key(static_cast<test_kind>(k)), q};
          return true;
        }
    for (int q = 0; q < run_.question_count; ++q)
      if (s.domain_asked && s.domain_lookups.slot[q] == slot) {
        *key = {std::string(run_.sender_domain.data, run_.sender_domain.length), q};
        return true;
      }
    for (uint32_t i = 0; i < s.distinct; ++i)
      for (int q = 0; q < run_.question_count; ++q)
        if (s.checked[i].lookups.slot[q] == slot) {
          *key = {address_text(s.checked[i].addr), q};
          return true;
        }
    return false;
  }

  int next_answer(const scan_state &s) {
    int best = -1, best_rank = 0;
    for (uint32_t slot = 0; slot < s.batch.slots_made; ++slot) {
      const dns_lookup &l = s.batch.lookup[slot];
      if (l.state != lookup_state::running || answered_.count(slot) || !theirs_.count(slot))
        continue;
      std::pair<std::string, int> key;
      if (!key_of(s, slot, &key)) continue;
      int rank = ranks_(key.first, key.second);
      if (best == -1 || rank < best_rank) {
        best = static_cast<int>(slot);
        best_rank = rank;
      }
    }
    return best;
  }

  void answer_slot(const scan_state &s, int slot) {
    std::pair<std::string, int> key;
    key_of(s, static_cast<uint32_t>(slot), &key);
    reply r = table_(key.first, key.second);
    const query_exchange &x = s.batch.lookup[slot].exchange;
    std::string bytes = reply_bytes(x.query + 2, x.query_length - 2, r);
    if (write(theirs_[static_cast<uint32_t>(slot)], bytes.data(), bytes.size()) < 0) abort();
    answered_[static_cast<uint32_t>(slot)] = true;
  }

  const run_config &run_;
  const answer_fn &table_;
  const rank_fn &ranks_;
  std::map<uint32_t, int> theirs_;
  std::map<uint32_t, bool> answered_;
};

// -T: what the real scan wrote of its score holds against the model's
// whole score: at most it when open ("S+"), else equal.
inline bool score_honest(const result &got, const result &whole) {
  return got.score_open ? got.score <= whole.score : got.score == whole.score;
}

// Seeds the random source and points the resolver at SERVER. A header
// writer whose reader has stopped gets EPIPE, not a signal.
inline void resolver_setup() {
  signal(SIGPIPE, SIG_IGN);
  static bool seeded = false;
  if (!seeded) {
    unsigned char seed[QUERY_SEED_SIZE];
    query_seed_fill(seed);
    tai_stamp start;
    tai_stamp_now(&start);
    query_random_init(seed, &start);
    seeded = true;
  }
  setenv("DNSCACHEIP", SERVER, 1);
}

}  // namespace scan_script

#endif
