// The relay of whole fields: the shared case file of every writer's
// shapes, hostile ones among them.
#include "../../received/field.h"

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay_broken.h"

namespace {

struct ShapeCase {
  std::string name, readings, auth, field;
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
    words >> c.name >> c.readings >> c.auth >> std::ws;
    std::getline(words, c.field);
    c.field = unescape(c.field);
    cases.push_back(c);
  }
  return cases;
}

std::string hop_text(const received_hop &hop) {
  switch (hop.finding) {
    case hop_finding::none: return "none";
    case hop_finding::overfull: return "overfull";
    case hop_finding::out_of_memory: return "out-of-memory";
    default: break;
  }
  std::string text = hop.finding != hop_finding::readings ? ""
                     : hop.maybe_none                      ? "maybe:"
                                                           : "doubt:";
  for (uint32_t i = 0; i < hop.count; ++i) {
    char a[IP_TEXT_MAX];
    if (i > 0) text += ',';
    text += std::string(a, ip_address_format(a, hop.reading[i]));
  }
  return text;
}

TEST(FieldRelay, SharedShapes) {
  std::vector<ShapeCase> cases = shape_cases();
  ASSERT_GT(cases.size(), 50u);
  dynstr_owner scratch;
  for (const ShapeCase &c : cases) {
    // An exact-size copy, so that a read past the field is caught.
    std::vector<char> bytes(c.field.begin(), c.field.end());
    byte_range field(bytes.data(), static_cast<uint32_t>(bytes.size()));
    received_hop hop = received_field_relay(field, scratch);
    EXPECT_EQ(hop_text(hop), c.readings) << c.name;
    EXPECT_EQ(hop.auth_protocol ? hop.auth_protocol : "-", c.auth) << c.name;
    received_hop plain = received_field_address(field, scratch);
    EXPECT_EQ(hop_text(plain), c.readings) << c.name << " without the protocol";
    EXPECT_EQ(plain.auth_protocol, nullptr) << c.name;
  }
}

TEST(FieldRelay, OnlyReceivedFromFields) {
  dynstr_owner scratch;
  const char *fields[] = {"", "Received: from", "Received: by mx (192.0.2.7)\n",
                          "received: from x (192.0.2.7)\n", " Received: from x (192.0.2.7)\n"};
  for (const char *f : fields) {
    received_hop hop = received_field_relay(byte_range(f, static_cast<uint32_t>(strlen(f))), scratch);
    EXPECT_EQ(hop.finding, hop_finding::none) << f;
    EXPECT_EQ(hop.auth_protocol, nullptr) << f;
  }
  const char bare[] = "Received: from ";
  EXPECT_EQ(received_field_relay(byte_range(bare, sizeof bare - 1), scratch).finding,
            hop_finding::none);
}

received_hop read_field(const std::string &field) {
  dynstr_owner scratch;
  std::vector<char> bytes(field.begin(), field.end());
  return received_field_relay(byte_range(bytes.data(), static_cast<uint32_t>(bytes.size())),
                              scratch);
}

// A client that writes more readings than are kept: no server writes that.
TEST(FieldRelay, MoreReadingsThanKeptIsOverfull) {
  auto helo = [](int n) {
    std::string h;
    for (int i = 1; i <= n; ++i) h += "(" + std::to_string(i) + ".6.6.6) by x ";
    return h;
  };
  const std::string tail = "(192.0.2.66)\n\tby mx.example.org (Postfix) with ESMTP id 4\n\tfor <u@example.org>; "
                           "Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
  received_hop some = read_field("Received: from " + helo(FIELD_READINGS_MAX - 1) + tail);
  EXPECT_EQ(hop_text(some), "doubt:1.6.6.6,2.6.6.6,3.6.6.6,4.6.6.6,5.6.6.6,6.6.6.6,7.6.6.6,8.6.6.6,"
                            "9.6.6.6,10.6.6.6,11.6.6.6,12.6.6.6,13.6.6.6,14.6.6.6,15.6.6.6,192.0.2.66");
  EXPECT_EQ(read_field("Received: from " + helo(FIELD_READINGS_MAX) + tail).finding,
            hop_finding::overfull);
  // Many times the same address is one reading.
  std::string same;
  for (int i = 0; i < 1000; ++i) same += "(192.0.2.66) by x ";
  EXPECT_EQ(hop_text(read_field("Received: from " + same + tail)), "192.0.2.66");
}

// A relay breaks lines over 998 bytes with a line end and a space,
// wherever the limit falls: the field as it came and as it was written
// both count. Whatever the break falls on, the relay stays among the
// readings (where the break made the field as it came unreadable, in doubt).
TEST(FieldRelay, LinesARelayBrokeAreReadBothWays) {
  for (size_t n = 940; n < 1010; ++n) {
    std::string helo(n, 'a');
    std::string postfix = "Received: from " + helo + " (unknown [192.0.2.66]) by mx.example.org (Postfix) "
                          "with ESMTP id 4;\n\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
    std::string qmail = "Received: from unknown (HELO " + helo + ") (192.0.2.66) by mx.example.org "
                        "with SMTP; 31 Dec 2026 05:00:00 -0000\n";
    for (const std::string &f : {postfix, qmail}) {
      EXPECT_EQ(hop_text(read_field(f)), "192.0.2.66") << n;
      received_hop broken = read_field(relay_broken(f));
      EXPECT_NE(hop_text(broken).find("192.0.2.66"), std::string::npos) << "broken, " << n;
      EXPECT_EQ(broken.auth_protocol, nullptr);
    }
  }
}

// Hostile sizes and shapes: each is read in one pass (the unit tests run
// them; their time is the benchmarks' to measure), and gives readings.
TEST(FieldRelay, HugeFields) {
  const std::string from = "Received: from ";
  const std::string tail = " (192.0.2.66)\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"parentheses", std::string(1 << 20, '(') + std::string(1 << 20, ')')},
      {"opened", std::string(1 << 21, '(')},
      {"closed", std::string(1 << 21, ')')},
      {"brackets", std::string(1 << 20, '[') + std::string(1 << 20, ']')},
      {"bys", [] { std::string s; for (int i = 0; i < 200000; ++i) s += ") by "; return s; }()},
      {"comments", [] { std::string s; for (int i = 0; i < 50000; ++i) s += "(Authenticated sender: (using x "; return s; }()},
      {"lines", [] { std::string s; for (int i = 0; i < 100000; ++i) s += "x by y; 1 Jan 2026 00:00 (UTC\n "; return s; }()},
      {"dates", [] { std::string s; for (int i = 0; i < 100000; ++i) s += "by y; 1 Jan 2026 00:00:00 "; return s; }()},
      // A prefix's blanks are read once, not again at each ')' after it.
      {"blank prefixes", [] {
         std::string s;
         for (int i = 0; i < 1000; ++i)
           s += "(Authenticated" + std::string(1000, ' ') + "sender: " + std::string(1000, ')');
         return s;
       }()},
  };
  for (const Case &c : cases) {
    received_hop hop = read_field(from + c.body + tail);
    ASSERT_NE(hop.finding, hop_finding::none) << c.name;
    if (hop.finding == hop_finding::overfull) continue;
    bool found = false;
    for (uint32_t i = 0; i < hop.count; ++i) found = found || hop_text(hop).find("192.0.2.66") != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << hop_text(hop);
  }
}

}  // namespace
