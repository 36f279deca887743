// The A and TXT answer parsers on crafted messages, and address lookups of
// literal addresses (which must not ask anybody).
#include "../tools/lookup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../resolver/answer.h"
#include "../../resolver/config.h"
#include "../../resolver/random.h"
#include "resolver_test.h"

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

// The wire form of a dotted name, written out.
bytes wire(const std::string &dotted) {
  bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start) + dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + bytes(1, '\0');
}

bytes pointer(size_t offset) { return be16(0xc000 | static_cast<unsigned>(offset)); }

bytes cname(const bytes &owner, const std::string &target) {
  return record(5, wire(target), 1, owner);
}

struct Parsed {
  int result;
  int error;
  bytes content;
};

Parsed parse(int (*parser)(dynstr *, message_bytes), const bytes &m) {
  dynstr_owner out;
  errno = 0;
  int r = parser(&out, message_bytes(reinterpret_cast<const unsigned char *>(m.data()),
                                     static_cast<uint32_t>(m.size())));
  Parsed p{r, errno, bytes(out.data ? out.data : "", out.length)};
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
  lookup_batch single;
  void SetUp() override {
    random_source_seed();
    // No server at all: a lookup that asks fails at once with EIO and sends
    // nothing anywhere.
    servers_use("0.0.0.0");
    lookup_batch_init(&single, 1);
  }
  void TearDown() override {
    lookup_batch_abandon(&single);
    servers_use(nullptr);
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
       answer_head(2) + a(1, 1, 1, 1) + record(15, "abcdef").substr(0, 14), 0,
       {"\x01\x01\x01\x01"}},
      {"a CNAME whose target runs past the end",
       answer_head(2) + a(1, 1, 1, 1) + record(5, "abcdef").substr(0, 14), -1, {}},
      {"an owner name that loops", answer_head(1) + record(1, "1234", 1, pointer(answer_head(1).size())), -1, {}},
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

// A record counts only when it belongs to the question: owned by its name or
// by a name the answer's CNAME records lead to from it. The same answers
// are given once with A and once with TXT records.
TEST_F(Resolver, RecordsMustBelongToTheQuestion) {
  using builder = std::function<bytes(unsigned type, const std::function<bytes(const bytes &)> &)>;
  // Long chains: a.test -> n1.test -> ... -> n<links>.test, the record owned by the last.
  auto chain = [](int links) {
    return [links](unsigned type, const std::function<bytes(const bytes &)> &record_of) {
      bytes m = answer_head(links + 1, 0, type);
      for (int i = 1; i <= links; ++i)
        m += cname(i == 1 ? OWNER : wire("n" + std::to_string(i - 1) + ".test"),
                   "n" + std::to_string(i) + ".test");
      return m + record_of(wire("n" + std::to_string(links) + ".test"));
    };
  };
  struct Case {
    const char *what;
    builder message;
    bool counted;
  } cases[] = {
      {"owned by the question name",
       [](unsigned type, auto record_of) { return answer_head(1, 0, type) + record_of(OWNER); },
       true},
      {"owned by the question name written out in another case",
       [](unsigned type, auto record_of) {
         return answer_head(1, 0, type) + record_of(wire("A.TEST"));
       },
       true},
      {"owned by another name",
       [](unsigned type, auto record_of) {
         return answer_head(1, 0, type) + record_of(wire("b.test"));
       },
       false},
      {"behind a CNAME chain",
       [](unsigned type, auto record_of) {
         return answer_head(3, 0, type) + cname(OWNER, "b.test") + cname(wire("B.test"), "c.test") +
                record_of(wire("c.TEST"));
       },
       true},
      {"owner compressed to the CNAME's target",
       [](unsigned type, auto record_of) {
         bytes m = answer_head(2, 0, type) + cname(OWNER, "b.test");
         return m + record_of(pointer(m.size() - wire("b.test").size()));
       },
       true},
      {"behind a CNAME chain given in reverse order",
       [](unsigned type, auto record_of) {
         return answer_head(3, 0, type) + record_of(wire("c.test")) +
                cname(wire("b.test"), "c.test") + cname(OWNER, "b.test");
       },
       true},
      {"behind a CNAME loop",
       [](unsigned type, auto record_of) {
         return answer_head(3, 0, type) + cname(OWNER, "b.test") + cname(wire("b.test"), "a.test") +
                record_of(wire("b.test"));
       },
       true},
      {"behind a CNAME not in the chain",
       [](unsigned type, auto record_of) {
         return answer_head(2, 0, type) + cname(wire("x.test"), "b.test") +
                record_of(wire("b.test"));
       },
       false},
      {"behind a CNAME of another class",
       [](unsigned type, auto record_of) {
         return answer_head(2, 0, type) + record(5, wire("b.test"), 3) + record_of(wire("b.test"));
       },
       false},
      {"at the end of the longest chain followed", chain(ANSWER_CHAIN_MAX - 1), true},
      {"past the longest chain followed", chain(ANSWER_CHAIN_MAX), false},
      {"no such name, whatever the answer carries",
       [](unsigned type, auto record_of) { return answer_head(1, 3, type) + record_of(OWNER); },
       false},
  };
  for (const Case &c : cases) {
    Parsed p = parse(a_answers_parse, c.message(1, [](const bytes &owner) {
      return record(1, "\x01\x02\x03\x04", 1, owner);
    }));
    EXPECT_EQ(p.result, 0) << "A, " << c.what;
    EXPECT_EQ(p.content, c.counted ? "\x01\x02\x03\x04" : "") << "A, " << c.what;
    p = parse(txt_answers_parse, c.message(16, [](const bytes &owner) {
      return record(16, "\x02ok", 1, owner);
    }));
    EXPECT_EQ(p.result, 0) << "TXT, " << c.what;
    EXPECT_EQ(p.content, c.counted ? "ok" : "") << "TXT, " << c.what;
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
    dynstr_owner name, result;
    ASSERT_EQ(dynstr_copy_bytes(&name, c.name.data(), c.name.size()), 1);
    EXPECT_EQ(dns_lookup_a(&single, &result, &name), 0) << c.name;
    EXPECT_EQ(bytes(result.data, result.length), c.found) << c.name;
  }
}

TEST_F(Resolver, NamesAreAskedOverDns) {
  // With no server configured, asking fails at once with EIO.
  for (const char *text : {"4.3.2.1.zone", "localhost", "1.2.3.4x"}) {
    dynstr_owner name, result;
    ASSERT_EQ(dynstr_copy_text(&name, text), 1);
    errno = 0;
    EXPECT_EQ(dns_lookup_a(&single, &result, &name), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
    errno = 0;
    EXPECT_EQ(dns_lookup_txt(&single, &result, &name), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
  }
  dynstr_owner name, result;
  ASSERT_EQ(dynstr_copy_text(&name, (bytes(64, 'x') + ".zone").c_str()), 1);
  errno = 0;
  EXPECT_EQ(dns_lookup_txt(&single, &result, &name), -1);
  EXPECT_EQ(errno, EPROTO) << "a name that does not convert";
}

}  // namespace
