// The A and TXT answer parsers on crafted messages, and address lookups of
// literal addresses (which must not ask anybody).
#include "../../resolver/lookup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../resolver/config.h"
#include "../../resolver/random.h"

namespace {

using bytes = std::string;

bytes be16(unsigned v) { return bytes{static_cast<char>(v >> 8), static_cast<char>(v & 255)}; }

// Header with the given RCODE and answer count; one question for a.test.
bytes answer_head(unsigned count, unsigned rcode = 0, unsigned type = 1) {
  return be16(0x1234) + be16(0x8180 | rcode) + be16(1) + be16(count) + be16(0) + be16(0) +
         bytes("\x01" "a\x04test\x00", 8) + be16(type) + be16(1);
}

const bytes OWNER = bytes("\xc0\x0c", 2);  // points at the question name

bytes record(unsigned type, const bytes &data, unsigned klass = 1, const bytes &owner = OWNER) {
  return owner + be16(type) + be16(klass) + bytes("\0\0\0\x3c", 4) + be16(data.size()) + data;
}

bytes a(unsigned char w, unsigned char x, unsigned char y, unsigned char z) {
  return record(1, bytes{static_cast<char>(w), static_cast<char>(x), static_cast<char>(y),
                         static_cast<char>(z)});
}

bytes txt(const bytes &data) { return record(16, data); }

struct Parsed {
  int result;
  int error;
  bytes content;
};

Parsed parse(int (*parser)(dynstr *, const unsigned char *, uint32_t), const bytes &m) {
  dynstr out = {};
  errno = 0;
  int r = parser(&out, reinterpret_cast<const unsigned char *>(m.data()), m.size());
  Parsed p{r, errno, bytes(out.data ? out.data : "", out.length)};
  block_free(out.data);
  return p;
}

std::vector<bytes> addresses(const bytes &content) {
  std::vector<bytes> out;
  for (size_t i = 0; i + 4 <= content.size(); i += 4) out.push_back(content.substr(i, 4));
  std::sort(out.begin(), out.end());
  return out;
}

class Resolver : public testing::Test {
 protected:
  void SetUp() override {
    unsigned char seed[QUERY_SEED_SIZE];
    query_seed_fill(seed);
    query_random_init(seed);
    // No server at all: a lookup that asks fails at once with EIO and sends
    // nothing anywhere.
    setenv("DNSCACHEIP", "0.0.0.0", 1);
    server_list_forget();
  }
  void TearDown() override {
    unsetenv("DNSCACHEIP");
    server_list_forget();
  }
};

TEST_F(Resolver, AddressAnswers) {
  const bytes cname = record(5, bytes("\x01" "b\x04test\x00", 8));
  struct Case {
    const char *what;
    bytes message;
    int result;
    std::vector<bytes> found;
  } cases[] = {
      {"CNAME before the A records", answer_head(3) + cname + a(1, 2, 3, 4) + a(5, 6, 7, 8), 0,
       {"\x01\x02\x03\x04", "\x05\x06\x07\x08"}},
      {"other lengths, classes and types passed over",
       answer_head(4) + record(1, "12345") + record(1, "1234", 3) + record(28, bytes(16, 'x')) +
           a(9, 9, 9, 9),
       0, {"\x09\x09\x09\x09"}},
      {"name does not exist", answer_head(0, 3), 0, {}},
      {"question without type and class, no answers", answer_head(0).substr(0, 20), 0, {}},
      {"a last record of another type may run past the end",
       answer_head(2) + a(1, 1, 1, 1) + record(5, "abcdef").substr(0, 14), 0,
       {"\x01\x01\x01\x01"}},
      {"answer count larger than the records", answer_head(3) + a(1, 2, 3, 4) + a(5, 6, 7, 8),
       -1, {}},
      {"A data cut short", answer_head(1) + a(1, 2, 3, 4).substr(0, 14), -1, {}},
      {"record header cut short", answer_head(1) + a(1, 2, 3, 4).substr(0, 8), -1, {}},
      {"question name malformed", answer_head(0).substr(0, 12) + "\x45", -1, {}},
      {"header cut short", bytes("\x12\x34\x81\x80\x00\x01", 6), -1, {}},
  };
  for (const Case &c : cases) {
    Parsed p = parse(a_answers_parse, c.message);
    EXPECT_EQ(p.result, c.result) << c.what;
    if (c.result == 0) {
      std::vector<bytes> want = c.found;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(addresses(p.content), want) << c.what;
    } else {
      EXPECT_EQ(p.error, EPROTO) << c.what;
    }
  }
}

TEST_F(Resolver, AddressOrderIsShuffled) {
  bytes m = answer_head(6);
  for (unsigned char i = 1; i <= 6; ++i) m += a(10, 0, 0, i);
  std::set<bytes> orders;
  for (int i = 0; i < 50; ++i) {
    Parsed p = parse(a_answers_parse, m);
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.content.size(), 24u);
    orders.insert(p.content);
  }
  EXPECT_GT(orders.size(), 10u) << "6 addresses have 720 orders";
}

TEST_F(Resolver, TextAnswers) {
  struct Case {
    const char *what;
    bytes message;
    int result;
    bytes text;
  } cases[] = {
      {"strings of a record joined", answer_head(1, 0, 16) + txt("\x03" "abc\x03" "def"), 0,
       "abcdef"},
      {"records joined, others passed over",
       answer_head(3, 0, 16) + txt("\x02" "ab") + a(1, 2, 3, 4) + txt("\x02" "cd"), 0, "abcd"},
      {"control and high bytes become '?'",
       answer_head(1, 0, 16) + txt(bytes("\x07" "a\tb\n\xc8\x7f\x00", 8)), 0, "a?b????"},
      {"a string longer than its record ends with it", answer_head(1, 0, 16) + txt("\x09" "ab"),
       0, "ab"},
      {"empty strings", answer_head(1, 0, 16) + txt(bytes("\x00\x02" "ab\x00", 5)), 0, "ab"},
      {"no such name", answer_head(0, 3, 16), 0, ""},
      {"TXT of class CH passed over", answer_head(1, 0, 16) + record(16, "\x01x", 3), 0, ""},
      {"record data past the end", answer_head(1, 0, 16) + txt("\x05" "abcde").substr(0, 15), -1,
       ""},
      {"answer count larger than the records", answer_head(2, 0, 16) + txt("\x01x"), -1, ""},
  };
  for (const Case &c : cases) {
    Parsed p = parse(txt_answers_parse, c.message);
    EXPECT_EQ(p.result, c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(p.content, c.text) << c.what;
    } else {
      EXPECT_EQ(p.error, EPROTO) << c.what;
    }
  }
}

TEST_F(Resolver, LiteralAddressesNeedNoQuery) {
  struct Case {
    bytes name;
    bytes found;
  } cases[] = {
      {"10.0.0.1", bytes("\x0a\x00\x00\x01", 4)},
      {"[10.0.0.1]", bytes("\x0a\x00\x00\x01", 4)},
      {"10.0.0.1.", bytes("\x0a\x00\x00\x01", 4)},
      {"1.2.3", ""},
      {"256.1.1.1", bytes("\x00\x01\x01\x01", 4)},
      {"1.2.3.4.5.6.7.8", "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"", ""},
  };
  for (const Case &c : cases) {
    dynstr name = {}, result = {};
    ASSERT_EQ(dynstr_copy_bytes(&name, c.name.data(), c.name.size()), 1);
    EXPECT_EQ(dns_lookup_a(&result, &name), 0) << c.name;
    EXPECT_EQ(bytes(result.data, result.length), c.found) << c.name;
    block_free(name.data);
    block_free(result.data);
  }
}

TEST_F(Resolver, NamesAreAskedOverDns) {
  // With no server configured, asking fails at once with EIO.
  for (const char *text : {"4.3.2.1.zone", "localhost", "1.2.3.4x"}) {
    dynstr name = {}, result = {};
    ASSERT_EQ(dynstr_copy_text(&name, text), 1);
    errno = 0;
    EXPECT_EQ(dns_lookup_a(&result, &name), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
    errno = 0;
    EXPECT_EQ(dns_lookup_txt(&result, &name), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
    block_free(name.data);
    block_free(result.data);
  }
  dynstr name = {}, result = {};
  ASSERT_EQ(dynstr_copy_text(&name, (bytes(64, 'x') + ".zone").c_str()), 1);
  errno = 0;
  EXPECT_EQ(dns_lookup_txt(&result, &name), -1);
  EXPECT_EQ(errno, EPROTO) << "a name that does not convert";
  block_free(name.data);
  block_free(result.data);
}

}  // namespace
