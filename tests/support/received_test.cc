// Header line and field assembly from a descriptor, the relay of each
// "Received: from " field, and the backward search for relay addresses in
// a line.
#include "../../support/received.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using List = std::vector<std::string>;

// Every candidate of a line, in search order, as text.
List candidates(const std::string &line, bool ipv6 = false) {
  // An exact-size copy, so that a read past the line is caught.
  std::vector<char> bytes(line.begin(), line.end());
  relay_search s;
  relay_search_start(&s, bytes.data(), static_cast<uint32_t>(bytes.size()), ipv6);
  List found;
  ip_address a;
  while (relay_search_next(&s, &a)) {
    char text[IP_TEXT_MAX];
    found.emplace_back(text, ip_address_format(text, a));
    if (found.size() > 100) break;
  }
  return found;
}

TEST(RelaySearch, CandidatesInOrder) {
  struct Case {
    const char *line;
    List want;
  } cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}},
      // An address is taken from the start of its first number, once.
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}},
      {"Received: from 1.2.3.4 by mx\n", {"1.2.3.4"}},
      // Right to left from the last '(', then on before it.
      {"Received: from 198.51.100.2 (HELO 10.0.0.1) (192.0.2.7)\n",
       {"192.0.2.7", "10.0.0.1", "198.51.100.2"}},
      // After the last '(' only an address right behind it counts.
      {"Received: from relay (relay [192.0.2.7])\n", {}},
      {"Received: from 10.9.8.7 (relay [192.0.2.7])\n", {"10.9.8.7"}},
      // Parts above 255 name no address; the search goes on past them.
      {"Received: from x (1.2.3.300)\n", {}},
      {"Received: from 5.6.7.8 (1.2.3.300)\n", {"5.6.7.8"}},
      // An address at the very first byte is never tried.
      {"1.2.3.4 Received\n", {}},
      {"(1.2.3.4)\n", {"1.2.3.4"}},
      {"Received: from x (192.0.2.7", {"192.0.2.7"}},  // no newline
      {"Received: from x (", {}},
      {"", {}},
      {"Received: from 1.2.3.4.5.6.7.8 x\n", {"5.6.7.8", "4.5.6.7", "3.4.5.6", "2.3.4.5", "1.2.3.4"}},
      {"Received: from 0001.2.3.4 x\n", {"1.2.3.4"}},
  };
  for (const Case &c : cases) EXPECT_EQ(candidates(c.line), c.want) << c.line;
}

// The relay group as qmail writes it, and lines around it. Each case lists
// the candidates without and with IPv6 groups counting (nullopt: the same).
TEST(RelaySearch, QmailRelayGroups) {
  struct Case {
    const char *line;
    List v4;
    std::optional<List> v6;
  } cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}, {}},
      // The relay's ident answer before the address, whatever it holds.
      {"Received: from unknown (HELO relay.example) (info@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from unknown (HELO [198.51.100.9]) (bob@192.0.2.7)\n",
       {"192.0.2.7", "198.51.100.9"}, {}},
      {"Received: from x (HELO x) (a@b@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (@@@192.0.2.7)\n", {"192.0.2.7"}, {}},
      // Digits in the ident are found, but after the relay.
      {"Received: from x (HELO x) (10.1.2.3@192.0.2.7)\n", {"192.0.2.7", "10.1.2.3"}, {}},
      {"Received: from x (HELO x) (we(ird@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (a)b@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (a@b(c)d@192.0.2.7)\n", {"192.0.2.7"}, {}},
      // An '@' with nothing after it leaves the search in the group.
      {"Received: from x (192.0.2.7@)\n", {"192.0.2.7"}, {}},
      // An IPv4 relay on an IPv6 socket, the prefix in any case.
      {"Received: from x (HELO x) (::ffff:192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (::FFFF:192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO [198.51.100.9]) (info@::fFfF:192.0.2.7)\n",
       {"192.0.2.7", "198.51.100.9"}, {}},
      {"Received: from x (HELO x) (::ffff:c000:207)\n", {}, List{"192.0.2.7"}},
      // No '(': from the end. A ')' without its '(' is text like any other.
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}, {}},
      {"Received: from 192.0.2.7) by mx\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO y) 192.0.2.7)\n", {}, {}},
      // Another MTA's line: an '@' after the last '(' only moves the start.
      {"Received: from a.example (a.example [192.0.2.7]) by b.example (Postfix) for "
       "<u@b.example>; 31 Dec 2026 05:00:00\n",
       {"192.0.2.7"}, {}},
      // An IPv6 relay counts only when asked for.
      {"Received: from unknown (HELO mail.example.net) (2001:db8:5::25)\n", {},
       List{"2001:db8:5::25"}},
      {"Received: from unknown (HELO [198.51.100.9]) (2001:DB8:0:0::0025)\n",
       {"198.51.100.9"}, List{"2001:db8::25", "198.51.100.9"}},
      {"Received: from unknown (HELO x) (bob@2001:db8::7)\n", {}, List{"2001:db8::7"}},
      {"Received: from unknown (HELO x) (2001:db8::192.0.2.7)\n", {},
       List{"2001:db8::c000:207"}},
      {"Received: from unknown (HELO x) (::1.2.3.4)\n", {}, List{"::102:304"}},
      {"Received: from unknown (HELO x) (::ffff:1:2:3)\n", {}, List{"::ffff:1:2:3"}},
      // Not exactly one address right up to the ')': no IPv6 candidate.
      {"Received: from unknown (HELO x) (fe80::1%eth0)\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::1 )\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::1::2)\n", {}, {}},
      {"Received: from unknown (HELO x) (1:2:3:4:5:6:7:8:9)\n", {}, {}},
      {"Received: from unknown (HELO x) (12345::1)\n", {}, {}},
      {"Received: from unknown (HELO x) (:)\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::25", {}, {}},
      {"Received: from 198.51.100.2 (HELO x) (2001:db8::g)\n", {"198.51.100.2"}, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(candidates(c.line), c.v4) << c.line;
    EXPECT_EQ(candidates(c.line, true), c.v6.value_or(c.v4)) << "-6: " << c.line;
  }
}

TEST(RelaySearch, DigitRunsAreLinear) {
  // Without the digit rule every position of the run would be scanned.
  std::string line = "Received: from " + std::string(1 << 20, '7') + " x\n";
  EXPECT_EQ(candidates(line), List{});
}

TEST(HeaderLines, LineKinds) {
  auto d = [](const char *t) { return dynstr{const_cast<char *>(t), (uint32_t)strlen(t), 0}; };
  dynstr end = d("\n"), crlf = d("\r\n"), rec = d("Received: from x\n"), lower = d("received: from x\n"),
         blank = d(" Received: from x\n"), shortl = d("Received: from");
  EXPECT_TRUE(header_line_is_end(&end));
  EXPECT_FALSE(header_line_is_end(&crlf));
  EXPECT_TRUE(header_line_is_received(&rec));
  EXPECT_FALSE(header_line_is_received(&lower));
  EXPECT_FALSE(header_line_is_received(&blank));
  EXPECT_FALSE(header_line_is_received(&shortl));
}

// The input written into a pipe in pieces of the given size by a thread of
// its own, while the test reads the other end.
class PipeFeed {
 public:
  PipeFeed(const std::string &input, size_t piece) {
    EXPECT_EQ(pipe(fds_), 0);
    writer_ = std::thread([this, &input, piece] {
      for (size_t at = 0; at < input.size(); at += piece)
        EXPECT_GT(write(fds_[1], input.data() + at, std::min(piece, input.size() - at)), 0);
      close(fds_[1]);
    });
  }
  PipeFeed(const PipeFeed &) = delete;
  PipeFeed &operator=(const PipeFeed &) = delete;
  ~PipeFeed() {
    writer_.join();
    close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

// Lines read from a pipe written in pieces of the given sizes.
List read_lines(const std::string &input, size_t piece) {
  PipeFeed feed(input, piece);
  header_reader r;
  header_reader_init(&r, feed.read_fd());
  dynstr_owner line;
  List lines;
  header_read got;
  while ((got = header_line_read(&r, &line)) == header_read::line)
    lines.emplace_back(line.data, line.length);
  EXPECT_EQ(got, header_read::end);
  EXPECT_EQ(header_line_read(&r, &line), header_read::end) << "the end stays the end";
  return lines;
}

TEST(HeaderLines, AssembledAcrossReads) {
  std::string longline = "Received: from " + std::string(3000, 'x') + " (192.0.2.7)\n";
  std::string nul("a\0b\n", 4);
  std::string input = "A: 1\n" + longline + nul + "\n" + "tail without newline";
  for (size_t piece : {1, 7, 1024, 5000}) {
    EXPECT_EQ(read_lines(input, piece), (List{"A: 1\n", longline, nul, "\n", "tail without newline"}))
        << "pieces of " << piece;
  }
  EXPECT_EQ(read_lines("", 1), List{});
}

// Fields read as relaytap reads them: a "Received: from " line, then each
// line that continues it, appended, until the first byte of the next line
// (in the block, or read) says the field is complete.
List read_fields(const std::string &input, size_t piece) {
  PipeFeed feed(input, piece);
  header_reader r;
  header_reader_init(&r, feed.read_fd());
  dynstr_owner text;
  List fields;
  bool held = false;
  for (;;) {
    if (!held && header_line_read(&r, &text) != header_read::line) break;
    held = false;
    if (!header_line_is_received(&text)) continue;
    header_field f = header_field_complete(&r, &text);
    EXPECT_TRUE(f.got == header_read::line || f.got == header_read::end);
    const bool ended = f.got != header_read::line;
    const uint32_t field = f.length;
    held = f.held;
    fields.emplace_back(text.data, field);
    if (ended) break;
    if (held) {
      std::string rest(text.data + field, text.length - field);
      text.length = 0;
      EXPECT_TRUE(dynstr_append_bytes(&text, rest.data(), static_cast<uint32_t>(rest.size())));
    }
  }
  return fields;
}

TEST(HeaderLines, FieldsWithTheirContinuationLines) {
  std::string first = "Received: from a (HELO a) (192.0.2.7)\n  by mx with SMTP; 1 Jan 2026\n";
  std::string second = "Received: from b\n\t(" + std::string(2000, 'x') + ")\n \n";
  std::string input = "A: 1\n" + first + second + "Received: from c\nB: 2\n\tnot c\n" +
                      "Received: from d\n\tlast";
  for (size_t piece : {1, 7, 1024, 5000})
    EXPECT_EQ(read_fields(input, piece),
              (List{first, second, "Received: from c\n", "Received: from d\n\tlast"}))
        << "pieces of " << piece;
}

TEST(HeaderLines, PeekAndContinuation) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  header_reader r;
  header_reader_init(&r, fds[0]);
  char next = 'z';
  EXPECT_FALSE(header_line_peek(&r, &next)) << "nothing read yet";
  ASSERT_EQ(write(fds[1], "A: 1\n\tb\n", 8), 8);
  dynstr_owner line;
  ASSERT_EQ(header_line_read(&r, &line), header_read::line);
  ASSERT_TRUE(header_line_peek(&r, &next));
  EXPECT_EQ(next, '\t');
  ASSERT_EQ(header_line_append(&r, &line), header_read::line);
  EXPECT_EQ(std::string(line.data, line.length), "A: 1\n\tb\n");
  EXPECT_FALSE(header_line_peek(&r, &next)) << "the block is used up";
  close(fds[1]);
  EXPECT_EQ(header_line_append(&r, &line), header_read::end);
  EXPECT_EQ(line.length, 8u) << "the end adds nothing";
  close(fds[0]);

  struct Case {
    const char *line;
    bool continues;
  } cases[] = {{" x\n", true}, {"\tx\n", true}, {" \n", true}, {"x\n", false},
               {"\n", false},  {"\r\n", false}, {"", false}};
  for (const Case &c : cases)
    EXPECT_EQ(header_line_continues(byte_range(c.line, static_cast<uint32_t>(strlen(c.line)))),
              c.continues)
        << c.line;
}

TEST(HeaderLines, ReadsNoFurtherThanAsked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string first = "A: 1\n\nbody\n";
  ASSERT_EQ(write(fds[1], first.data(), first.size()), (ssize_t)first.size());
  header_reader r;
  header_reader_init(&r, fds[0]);
  dynstr_owner line;
  ASSERT_EQ(header_line_read(&r, &line), header_read::line);
  ASSERT_EQ(header_line_read(&r, &line), header_read::line);
  EXPECT_TRUE(header_line_is_end(&line));
  // The pipe is still open: a further read would block, so none happened.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(fds[0]);
  close(fds[1]);
}

TEST(HeaderLines, ReadErrorsAreNotTheEnd) {
  dynstr_owner line;
  header_reader r;
  // A directory on the descriptor fails its first read.
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  header_reader_init(&r, dir);
  errno = 0;
  EXPECT_EQ(header_line_read(&r, &line), header_read::read_error);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(header_line_read(&r, &line), header_read::read_error) << "and keeps failing";
  EXPECT_EQ(errno, EISDIR);
  close(dir);

  // A failure after part of a line: the part is not handed out as a line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const char data[] = "A: 1\nReceived: from x (192.0.2.7)";
  ASSERT_EQ(write(fds[1], data, sizeof data - 1), (ssize_t)(sizeof data - 1));
  header_reader_init(&r, fds[0]);
  ASSERT_EQ(header_line_read(&r, &line), header_read::line);
  EXPECT_EQ(std::string(line.data, line.length), "A: 1\n");
  EXPECT_EQ(header_line_read(&r, &line), header_read::read_error);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
}

TEST(HeaderLines, InterruptedReadsAreRepeated) {
  struct sigaction quiet = {}, old;
  quiet.sa_handler = [](int) {};  // no SA_RESTART: a blocked read ends with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t reader_thread = pthread_self();
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(reader_thread, SIGUSR1);
    }
    EXPECT_EQ(write(fds[1], "A: 1\n", 5), 5);
    close(fds[1]);
  });
  header_reader r;
  header_reader_init(&r, fds[0]);
  dynstr_owner line;
  EXPECT_EQ(header_line_read(&r, &line), header_read::line);
  EXPECT_EQ(std::string(line.data, line.length), "A: 1\n");
  EXPECT_EQ(header_line_read(&r, &line), header_read::end);
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
}

// The shared case file: one field a line, with its relay and protocol.
struct ShapeCase {
  std::string name, relay, auth, field;
};

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'r') out += '\r';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

std::vector<ShapeCase> shape_cases() {
  std::string path = TEST_CASES_DIR "/relay_shapes.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<ShapeCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    ShapeCase c;
    words >> c.name >> c.relay >> c.auth >> std::ws;
    std::getline(words, c.field);
    c.field = unescape(c.field);
    cases.push_back(c);
  }
  return cases;
}

std::string finding_text(const received_hop &hop) {
  if (hop.finding == hop_finding::none) return "none";
  if (hop.finding == hop_finding::ambiguous) return "ambiguous";
  if (hop.finding == hop_finding::unreadable) return "unreadable";
  char text[IP_TEXT_MAX];
  return std::string(text, ip_address_format(text, hop.relay));
}

TEST(FieldRelay, SharedShapes) {
  std::vector<ShapeCase> cases = shape_cases();
  ASSERT_GT(cases.size(), 50u);
  for (const ShapeCase &c : cases) {
    // An exact-size copy, so that a read past the field is caught.
    std::vector<char> bytes(c.field.begin(), c.field.end());
    byte_range field(bytes.data(), static_cast<uint32_t>(bytes.size()));
    received_hop hop = received_field_relay(field);
    EXPECT_EQ(finding_text(hop), c.relay) << c.name;
    EXPECT_EQ(hop.auth_protocol ? hop.auth_protocol : "-", c.auth) << c.name;
    received_hop plain = received_field_address(field);
    EXPECT_EQ(finding_text(plain), c.relay) << c.name << " without the protocol";
    EXPECT_EQ(plain.auth_protocol, nullptr) << c.name;
  }
}

TEST(FieldRelay, OnlyReceivedFromFields) {
  const char *fields[] = {"", "Received: from", "Received: by mx (192.0.2.7)\n",
                          "received: from x (192.0.2.7)\n", " Received: from x (192.0.2.7)\n"};
  for (const char *f : fields) {
    received_hop hop = received_field_relay(byte_range(f, static_cast<uint32_t>(strlen(f))));
    EXPECT_EQ(hop.finding, hop_finding::none) << f;
    EXPECT_EQ(hop.auth_protocol, nullptr) << f;
  }
  const char bare[] = "Received: from ";
  EXPECT_EQ(received_field_relay(byte_range(bare, sizeof bare - 1)).finding, hop_finding::none);
}

}  // namespace
