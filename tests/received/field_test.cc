// The relay of whole fields: the shared case file of every writer's
// shapes, hostile ones among them.
#include "../../received/field.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  std::string text = hop.finding == hop_finding::readings ? "doubt:" : "";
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

}  // namespace
