// The header fed block by block: its lines, and its Received fields whole.
#include "../../received/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// What the reader tells of input fed in pieces of the given size, each
// thing as text: "line:" and the kept bytes, "field:" and the field, "end",
// and "stop" where the reader said end or the input ran out. kept_max:
// what a line keeps.
struct Told {
  List things;
  size_t taken;  // bytes the reader took before it said "end" or the input ran out
};

Told feed(const std::string &input, size_t piece, uint32_t kept_max = 1001) {
  dynstr_owner field;
  std::vector<char> kept(kept_max);
  header_reader r;
  header_reader_start(r, &field, kept.data(), kept_max);
  Told told = {{}, 0};
  size_t at = 0;
  auto note = [&](header_event e) {
    switch (e) {
      case header_event::line: told.things.push_back("line:" + std::string(kept.data(), r.kept_length)); break;
      case header_event::field: told.things.push_back("field:" + std::string(field.data, field.length)); break;
      case header_event::field_line:
        // A field line is the field's bytes from line_start on.
        EXPECT_LT(r.line_start, field.length);
        break;
      case header_event::end: told.things.push_back("end"); break;
      default: break;
    }
  };
  while (at < input.size()) {
    // One block of the input, fed until it is used up.
    size_t n = std::min(piece, input.size() - at);
    std::vector<char> block(input.begin() + at, input.begin() + at + n);
    size_t used = 0;
    while (used < n) {
      header_took took = header_feed(r, byte_range(block.data() + used, static_cast<uint32_t>(n - used)));
      EXPECT_LE(took.used, n - used);
      used += took.used;
      note(took.event);
      if (took.event == header_event::end) {
        told.taken = at + used;
        return told;
      }
      EXPECT_TRUE(took.used > 0 || took.event == header_event::field) << "progress";
    }
    at += n;
  }
  told.taken = at;
  for (header_event e; (e = header_input_end(r)) != header_event::end;) note(e);
  told.things.push_back("stop");
  return told;
}

TEST(HeaderReader, LinesAndFields) {
  std::string first = "Received: from a (HELO a) (192.0.2.7)\n  by mx with SMTP; 1 Jan 2026\n";
  std::string second = "Received: from b\n\t(" + std::string(2000, 'x') + ")\n \n";
  std::string input = "A: 1\n" + first + second + "Received: from c\nB: 2\n\tnot c\n" +
                      "received: from lower case\n Received: from after a blank\n" +
                      "Received: from d\n\tlast";
  for (size_t piece : {1, 7, 1024, 5000}) {
    Told t = feed(input, piece);
    EXPECT_EQ(t.things, (List{"line:A: 1\n", "field:" + first, "field:" + second,
                              "field:Received: from c\n", "line:B: 2\n", "line:\tnot c\n",
                              "line:received: from lower case\n",
                              "line: Received: from after a blank\n",
                              "field:Received: from d\n\tlast", "stop"}))
        << "pieces of " << piece;
  }
}

TEST(HeaderReader, TheBlankLineEndsTheHeader) {
  for (size_t piece : {1, 3, 1024}) {
    Told t = feed("A: 1\r\n\r\nB: 2\n\nbody\n", piece);
    EXPECT_EQ(t.things, (List{"line:A: 1\r\n", "line:\r\n", "line:B: 2\n", "end"})) << piece;
    EXPECT_EQ(t.taken, 14u) << "nothing after the blank line is taken";
  }
  // A field before the blank line is whole there.
  Told t = feed("Received: from x\n\tby y\n\nbody\n", 1024);
  EXPECT_EQ(t.things, (List{"field:Received: from x\n\tby y\n", "end"}));
  EXPECT_EQ(feed("", 1).things, (List{"stop"}));
  EXPECT_EQ(feed("\n", 1).things, (List{"end"}));
}

TEST(HeaderReader, AFieldIsWholeAtTheFirstByteOfTheNextLine) {
  // The byte that says so is not taken: the caller reads no further.
  dynstr_owner field;
  char kept[32];
  header_reader r;
  header_reader_start(r, &field, kept, sizeof kept);
  std::string a = "Received: from x (192.0.2.7)\n";
  header_took took = header_feed(r, byte_range(a.data(), static_cast<uint32_t>(a.size())));
  EXPECT_EQ(took.event, header_event::field_line);
  EXPECT_EQ(took.used, a.size());
  // The next block begins with a line that does not continue the field.
  std::string b = "X: a very long line that is never read";
  took = header_feed(r, byte_range(b.data(), static_cast<uint32_t>(b.size())));
  EXPECT_EQ(took.event, header_event::field);
  EXPECT_EQ(took.used, 0u);
  EXPECT_EQ(std::string(field.data, field.length), a);
}

TEST(HeaderReader, LinesOutsideFieldsKeepTheirFirstBytes) {
  std::string line = "Subject: " + std::string(5000, 's') + "\n";
  Told t = feed(line + "\n", 700, 20);
  ASSERT_EQ(t.things.size(), 2u);
  EXPECT_EQ(t.things[0], "line:" + line.substr(0, 20));
  // A line shorter than "Received: from " is no field, whatever it begins with.
  EXPECT_EQ(feed("Received: from", 1).things, (List{"line:Received: from", "stop"}));
  EXPECT_EQ(feed("Received: from ", 1).things, (List{"field:Received: from ", "stop"}));
}

TEST(HeaderReader, Continuation) {
  EXPECT_TRUE(header_line_continues(' '));
  EXPECT_TRUE(header_line_continues('\t'));
  EXPECT_FALSE(header_line_continues('\n'));
  EXPECT_FALSE(header_line_continues('\r'));
  EXPECT_FALSE(header_line_continues('x'));
}

}  // namespace
