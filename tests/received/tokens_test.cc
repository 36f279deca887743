// The tokens of a field: what is a blank, a word, the word "by", and how
// parentheses and lines are told.
#include "../../received/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each token as text: "by", "w:word", "(1", ")0", ";", "\n[starts by|ends by]".
std::vector<std::string> tokens_of(const std::string &text, uint32_t from = 0) {
  std::vector<char> bytes(text.begin(), text.end());
  byte_range f(bytes.data(), static_cast<uint32_t>(bytes.size()));
  token_cursor c;
  token_cursor_start(c, f, from);
  std::vector<std::string> out;
  for (token t = token_next(c); t.kind != token_kind::end; t = token_next(c)) {
    std::string bytes_of(bytes.data() + t.start, t.end - t.start);
    switch (t.kind) {
      case token_kind::word: out.push_back(t.by ? "by" : "w:" + bytes_of); break;
      case token_kind::open: out.push_back("(" + std::to_string(t.depth)); break;
      case token_kind::close: out.push_back(")" + std::to_string(t.depth)); break;
      case token_kind::semicolon: out.push_back(";"); break;
      case token_kind::line_end:
        out.push_back(std::string("\\n") + (t.line_starts_by ? "s" : "") + (t.line_ends_by ? "e" : ""));
        break;
      default: break;
    }
  }
  return out;
}

using List = std::vector<std::string>;

TEST(Tokens, Words) {
  struct Case {
    const char *text;
    List want;
  } cases[] = {
      {"a by b", {"w:a", "by", "w:b"}},
      {"a BY b", {"w:a", "by", "w:b"}},
      {"by", {"by"}},
      // A word that ends in "by", or "by" glued to a parenthesis or ';', is no "by".
      {"hobby byway", {"w:hobby", "w:byway"}},
      {"(by) x", {"(1", "w:by", ")1", "w:x"}},
      {"x by;", {"w:x", "w:by", ";"}},
      {"x\tby\ty", {"w:x", "by", "w:y"}},
      // A CR before an LF is a line end; a CR alone a word's byte.
      {"a\rby b", {"w:a\rby", "w:b"}},
      {"a by\r\n b", {"w:a", "by", "\\ne", "w:b"}},
      {"a\n by b\n", {"w:a", "\\n", "by", "w:b", "\\ns"}},
  };
  for (const Case &c : cases) EXPECT_EQ(tokens_of(c.text), c.want) << c.text;
}

TEST(Tokens, ParenthesesPairByDepth) {
  EXPECT_EQ(tokens_of("(a (b) c)"), (List{"(1", "w:a", "(2", "w:b", ")2", "w:c", ")1"}));
  // A ')' that nothing opened closes depth 0, and the depth stays at 0.
  EXPECT_EQ(tokens_of("a) (b"), (List{"w:a", ")0", "(1", "w:b"}));
  EXPECT_EQ(tokens_of("))("), (List{")0", ")0", "(1"}));
}

TEST(Tokens, FromAnOffset) {
  // The word at the offset has a blank before it when the byte before is one.
  EXPECT_EQ(tokens_of("Received: from by x", 15), (List{"by", "w:x"}));
  EXPECT_EQ(tokens_of("xby x", 1), (List{"w:by", "w:x"}));
}

TEST(Tokens, BlankBytes) {
  std::string t = "a \t\r\n\rb";
  byte_range f(t.data(), static_cast<uint32_t>(t.size()));
  std::vector<bool> blank;
  for (uint32_t i = 0; i < f.length; ++i) blank.push_back(token_blank_at(f, i));
  EXPECT_EQ(blank, (std::vector<bool>{false, true, true, true, true, false, false}));
}

TEST(Tokens, HugeRunsAreOneToken) {
  std::string t(1 << 20, 'a');
  EXPECT_EQ(tokens_of(t).size(), 1u);
  EXPECT_EQ(tokens_of(std::string(1 << 16, '(')).back(), "(65536");
}

}  // namespace
