// The recognisers of the server-written pieces of a "Received: from " field.
#include "../../support/relay_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string FROM = "Received: from ";
const uint32_t FLOOR = static_cast<uint32_t>(FROM.size());

// A field as an exact-size copy, so that a read past it is caught.
struct Field {
  std::vector<char> bytes;
  explicit Field(const std::string &text) : bytes(text.begin(), text.end()) {}
  byte_range range() const { return byte_range(bytes.data(), static_cast<uint32_t>(bytes.size())); }
};

std::string text_of(const ip_address &a) {
  char text[IP_TEXT_MAX];
  return std::string(text, ip_address_format(text, a));
}

// The address text of a qmail group, "(ADDR)".
TEST(RelayShape, Addresses) {
  struct Case {
    const char *text, *want;  // "" when the text is no single address
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0001.02.003.4", "1.2.3.4"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      {"2001:DB8:0:0::0025", "2001:db8::25"},
      {"1.2.3.256", ""},
      {"1.2.3", ""},
      {"1.2.3.4.", ""},
      {".1.2.3.4", ""},
      {"1..2.3", ""},
      {"fe80::1%eth0", ""},
      {"2001:db8::1::2", ""},
      {"", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0000:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "0:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case &c : cases) {
    Field f(FROM + "x (" + c.text + ")");
    relay_group g;
    bool got = relay_shape_group(f.range(), FLOOR, f.range().length - 1, &g);
    EXPECT_EQ(got ? text_of(g.addr) : "", c.want) << c.text;
  }
}

// Groups ending at the field's last byte, the ')'. opener: '(' when the
// group opens right there, '@' when an ident stands before the address.
TEST(RelayShape, Groups) {
  struct Case {
    const char *text, *want;
    char opener;
  } cases[] = {
      {"x (192.0.2.7)", "192.0.2.7", '('},
      {"x (info@192.0.2.7)", "192.0.2.7", '@'},
      {"x (a(b)c@d@192.0.2.7)", "192.0.2.7", '@'},
      {"x (::ffff:192.0.2.7)", "192.0.2.7", '('},
      {"x (2001:db8::25)", "2001:db8::25", '('},
      {"x (rdns [192.0.2.7])", "192.0.2.7", '('},
      {"x (mail.example. [192.0.2.7])", "192.0.2.7", '('},
      {"x ([192.0.2.7])", "192.0.2.7", '('},
      {"x (joe@rdns [192.0.2.7])", "192.0.2.7", '@'},
      {"x (rdns [IPv6:2001:db8::25])", "2001:db8::25", '('},
      {"x (rdns [ipv6:2001:db8::25] (may be forged))", "2001:db8::25", '('},
      {"x (rdns [192.0.2.7] (may be forged))", "192.0.2.7", '('},
      {"x (rdns [::ffff:192.0.2.7])", "192.0.2.7", '('},
      {"(192.0.2.7)", "192.0.2.7", '('},  // the group opens the from-part
      // Not a server group.
      {"x (x192.0.2.7)", "", 0},
      {"x (192.0.2.7 )", "", 0},
      {"x (1.2.3.300)", "", 0},
      {"x (fe80::1%eth0)", "", 0},
      {"x (rdns [IPv6:192.0.2.7])", "", 0},
      {"x (rdns  [192.0.2.7])", "", 0},
      {"x (r d [192.0.2.7])", "", 0},
      {"x ( [192.0.2.7])", "", 0},
      {"x (rdns [192.0.2.7]x)", "", 0},
      {"x (rdns [192.0.2.7] (forged))", "", 0},
      {"x (rdns (192.0.2.7))", "", 0},
      {"x rdns [192.0.2.7])", "", 0},
      {"[192.0.2.7])", "", 0},  // no '(' before the bracket
      {"x ()", "", 0},
      {")", "", 0},
  };
  for (const Case &c : cases) {
    Field f(FROM + c.text);
    relay_group g;
    bool got = relay_shape_group(f.range(), FLOOR, f.range().length - 1, &g);
    EXPECT_EQ(got ? text_of(g.addr) : "", c.want) << c.text;
    if (!got) continue;
    if (c.opener == '(') {
      ASSERT_NE(g.opener, RELAY_NO_POSITION) << c.text;
      EXPECT_EQ(f.bytes[g.opener], '(') << c.text;
      EXPECT_EQ(g.start, g.opener) << c.text;
    } else {
      EXPECT_EQ(g.opener, RELAY_NO_POSITION) << c.text;
      EXPECT_EQ(f.bytes[g.start], '@') << c.text;
    }
  }
}

TEST(RelayShape, GroupNamesAndAddressesAreBounded) {
  std::string name255(255, 'a'), name256(256, 'a');
  Field ok(FROM + "x (" + name255 + " [192.0.2.7])");
  Field long_name(FROM + "x (" + name256 + " [192.0.2.7])");
  relay_group g;
  EXPECT_TRUE(relay_shape_group(ok.range(), FLOOR, ok.range().length - 1, &g));
  EXPECT_FALSE(relay_shape_group(long_name.range(), FLOOR, long_name.range().length - 1, &g));
  // A run of address characters far longer than any address.
  Field digits(FROM + "x (" + std::string(100000, '1') + ")");
  EXPECT_FALSE(relay_shape_group(digits.range(), FLOOR, digits.range().length - 1, &g));
  // Nothing is read below the floor: the '(' would stand before it.
  Field low("(192.0.2.7)");
  EXPECT_FALSE(relay_shape_group(low.range(), 1, low.range().length - 1, &g));
}

TEST(RelayShape, Comments) {
  const char *known[] = {
      "(using TLSv1)",
      "(using TLSv1.2 with cipher ECDHE-RSA-AES256-GCM-SHA384 (256/256 bits))",
      "(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)\n\t key-exchange X25519 "
      "server-signature RSA-PSS (2048 bits) server-digest SHA256)",
      "(No client certificate requested)",
      "(no client certificate requested)",
      "(No client\n\tcertificate requested)",
      "(Client did not present a certificate)",
      "(Client CN \"mail.example.net\", Issuer \"R3\" (verified OK))",
      "(Client CN\n \"*.example.net\", Issuer \"Example CA 2\" (not verified))",
      "(Client CN \"\", Issuer \"\" (not verified))",
      "(Authenticated sender: joe)",
      "(Authenticated sender: postmaster@my.mail.example)",
      "(authenticated bits=0)",
      "(authenticated bits=256)",
      "(authenticated)",
      "(version=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 bits=256 verify=NOT)",
      "(AUTH: LOGIN joe@example.net, TLS: TLSv1/SSLv3,256bits,AES256-SHA)",
      "(AUTH: PLAIN joe)",
  };
  const char *unknown[] = {
      "()",
      "(using)",
      "(using TLSv1 (a (b)))",          // groups one deep only
      "(using TLSv1 <x@y>)",
      "(using TLSv1 [192.0.2.7])",
      "(using x@192.0.2.66)",
      "(No client certificate requested) ",
      "(No client certificate requested.)",
      "(Client CN \"a\"b\", Issuer \"c\" (not verified))",
      "(Client CN \"a\", Issuer \"c\" (maybe))",
      "(Authenticated sender: )",
      "(Authenticated sender: joe smith)",
      "(Authenticated sender: a(b)",
      "(Authenticated sender: a\x01)",
      "(authenticated bits=)",
      "(authenticated bits=123456)",
      "(version=TLSv1.3 (x))",
      "(AUTH: <joe>)",
      "(Postfix)",
      "(HELO relay.example.net)",
      "(helo=x)",
  };
  for (const char *c : known) EXPECT_TRUE(relay_shape_comment(Field(c).range())) << c;
  for (const char *c : unknown) EXPECT_FALSE(relay_shape_comment(Field(c).range())) << c;
  std::string huge = "(using " + std::string(RELAY_COMMENT_MAX, 'a') + ")";
  EXPECT_FALSE(relay_shape_comment(Field(huge).range()));
}

TEST(RelayShape, ClientComments) {
  struct Case {
    const char *text;
    bool client;
  } cases[] = {
      {"x (Client CN \"a\", Issuer \"b\" (not verified)) by", true},
      {"x (Authenticated sender: joe) by", true},
      {"x (AUTH: LOGIN joe) by", true},
      {"x (auth: joe) by", true},
      {"x (Client did not present a certificate) by", false},
      {"x (authenticated bits=0) by", false},
      {"unknown (HELO relay.example.net) (192.0.2.66) by", false},
      {"a long from-part with nothing in it but words and more words (Authenticated", false},
      {"a long from-part with nothing in it but words and more words (Authenticated sender:", true},
  };
  for (const Case &c : cases) {
    Field f(FROM + c.text);
    EXPECT_EQ(relay_shape_client_before(f.range(), FLOOR, f.range().length), c.client) << c.text;
  }
}

TEST(RelayShape, Openings) {
  struct Case {
    const char *text, *want;  // "" when the from-part opens with no Exim group
  } cases[] = {
      {"[192.0.2.1] (helo=x)\n\tby mx", "192.0.2.1"},
      {"[192.0.2.1] (port=40312 helo=x)", "192.0.2.1"},
      {"[192.0.2.1] (ident=joe)", "192.0.2.1"},
      {"[192.0.2.1]:40312 (helo=x)", "192.0.2.1"},
      {"[192.0.2.1]\n\tby mx", "192.0.2.1"},
      {"[IPv6:2001:db8::9] (helo=x)", "2001:db8::9"},
      {"[2001:db8::9] (port=1 helo=x)", "2001:db8::9"},
      {"host.example ([192.0.2.1] helo=x)", "192.0.2.1"},
      {"host.example ([192.0.2.1]:40312 helo=x)", "192.0.2.1"},
      {"host.example ([192.0.2.1] ident=joe)", "192.0.2.1"},
      {"host.example ([192.0.2.1])\n\tby mx", "192.0.2.1"},
      {"host.example ([2001:db8::9]:40312 helo=x)", "2001:db8::9"},
      // A HELO literal, or a group that Exim does not write.
      {"[203.0.113.50] (unknown [192.0.2.66])", ""},
      {"[192.0.2.1] by", ""},
      {"[192.0.2.1]x (helo=x)", ""},
      {"[192.0.2.1]:123456 (helo=x)", ""},
      {"[192.0.2.300] (helo=x)", ""},
      {"host.example ([192.0.2.1]) (unknown [192.0.2.66])", ""},
      {"host.example ([192.0.2.1]", ""},
      {"host example ([192.0.2.1] helo=x)", ""},
      {"host.example (HELO x) (192.0.2.66)", ""},
      {"unknown (HELO relay.example.net) (192.0.2.66)", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    Field f(FROM + c.text);
    ip_address a;
    uint32_t open;
    bool got = relay_shape_opening(f.range(), FLOOR, &a, &open);
    EXPECT_EQ(got ? text_of(a) : "", c.want) << c.text;
    if (got && open != RELAY_NO_POSITION) {
      EXPECT_EQ(f.bytes[open], '(') << c.text;
    }
  }
}

TEST(RelayShape, Protocols) {
  struct Case {
    const char *clause, *want;  // from the "by" on; "" for none
  } cases[] = {
      {"by mx.example.org with ESMTPA; 31 Dec", "ESMTPA"},
      {"by mx.example.org with esmtpsa\n\tid 1", "ESMTPSA"},
      {"by mx (Postfix) with ESMTPSA id 4", "ESMTPSA"},
      {"by mx (8.17.1.9/8.17.1.9) with ESMTPSA id 4", "ESMTPSA"},
      {"by mx\n\t(a) (b) (c) with LMTPA;", "LMTPA"},
      {"by mx with LMTPSA(x)", "LMTPSA"},
      {"by mx with UTF8SMTPA ", "UTF8SMTPA"},
      {"by mx with utf8smtpsa", "UTF8SMTPSA"},
      {"by mx with SMTP; 31 Dec", ""},
      {"by mx with ESMTPS id 4", ""},
      {"by mx with ESMTPSAX", ""},
      {"by mx with ESMTPSA.x", ""},
      {"by mx (a) (b) (c) (d) with ESMTPA", ""},  // three comments at most
      {"by mx (a (b)) with ESMTPA", ""},
      {"by mx via TCP with ESMTPA", ""},
      {"by mx withESMTPA", ""},
      {"by with ESMTPA", ""},
      {"by (Postfix) with ESMTPA", ""},
      {"by mx with  ESMTPA", "ESMTPA"},
  };
  for (const Case &c : cases) {
    Field f(FROM + "x " + c.clause);
    const char *got = relay_shape_protocol(f.range(), FLOOR + 2);
    EXPECT_STREQ(got ? got : "", c.want) << c.clause;
  }
}

// The true "by": where it starts, or -1.
TEST(RelayShape, Tails) {
  struct Case {
    const char *text;
    int by;  // offset in text of the true "by", -1 for none
  } cases[] = {
      {"x (192.0.2.7)\n  by mx with SMTP; 31 Dec 2026 05:00:00 -0000\n", 16},
      {"x (192.0.2.7)\r\n  by mx with SMTP; 31 Dec 2026 05:00:00 -0000\r\n", 17},
      {"a by b (c) by mx (Postfix) with ESMTP id 4;\n\tTue, 31 Dec 2026 05:00 +0000 (UTC)\n", 11},
      {"x by mx with ESMTP; Tue, 31 Dec 2026 05:00:00 -0500\n  id 0000.0000.0000\n", 2},
      {"x BY mx with SMTP; 1 Jan 2026", 2},
      // An envelope, "for", a second ';', no date: no true "by".
      {"x by mx with ESMTP id 4 for <u@x>; Tue, 31 Dec 2026", -1},
      {"x by mx with esmtp id 4 for u@x; Tue, 31 Dec 2026", -1},
      {"x by mx with ESMTP id 4 for u; Tue, 31 Dec 2026", -1},
      {"x by mx (\"quoted\") with ESMTP; 1 Jan 2026", -1},
      {"x by mx; a; 1 Jan 2026", -1},
      {"x by mx with SMTP; Tue, Dec", -1},
      {"x by mx with SMTP; 31 Dec 2026 [x]", -1},
      {"x by mx with SMTP", -1},
      {"x by; 1", -1},
      // A "by" inside a comment is none.
      {"x by mx; 1 (a by b; 2)", -1},
      {"x (by mx; 1)", -1},
      {"x by mx (Postfix; 1", -1},
      {"x by mx (a) with SMTP; 1 (UTC)", 2},
      {"nothing at all", -1},
      {"", -1},
  };
  for (const Case &c : cases) {
    Field f(FROM + c.text);
    uint32_t got = relay_shape_tail(f.range(), FLOOR);
    EXPECT_EQ(got == RELAY_NO_POSITION ? -1 : static_cast<int>(got - FLOOR), c.by) << c.text;
  }
}

TEST(RelayShape, ByWords) {
  Field f(FROM + "by xby by\tby\nbyby\n by");
  std::vector<uint32_t> found;
  for (uint32_t i = 0; i < f.range().length; ++i)
    if (relay_shape_is_by(f.range(), FLOOR, i)) found.push_back(i - FLOOR);
  // The "by" at the floor has the space of "from " before it; the last has
  // nothing after it.
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 7, 10}));
}

}  // namespace
