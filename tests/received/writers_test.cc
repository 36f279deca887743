// The writers table and the recognisers of the server-written pieces of a
// "Received: from " field.
#include "../../received/writers.h"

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
TEST(Writers, GroupAddresses) {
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
    bool got = writer_group(f.range(), FLOOR, f.range().length - 1, &g);
    EXPECT_EQ(got ? text_of(g.addr) : "", c.want) << c.text;
  }
}

// Groups ending at the field's last byte, the ')'; start: the '(' or the
// ident's last '@', or the bracket after the client's reverse name.
TEST(Writers, Groups) {
  struct Case {
    const char *text, *want;
    char start;
  } cases[] = {
      {"x (192.0.2.7)", "192.0.2.7", '('},
      {"x (info@192.0.2.7)", "192.0.2.7", '@'},
      {"x (a(b)c@d@192.0.2.7)", "192.0.2.7", '@'},
      {"x (::ffff:192.0.2.7)", "192.0.2.7", '('},
      {"x (2001:db8::25)", "2001:db8::25", '('},
      {"x (rdns [192.0.2.7])", "192.0.2.7", '['},
      {"x (mail.example. [192.0.2.7])", "192.0.2.7", '['},
      {"x ([192.0.2.7])", "192.0.2.7", '('},
      {"x (joe@rdns [192.0.2.7])", "192.0.2.7", '['},
      {"x (joe@[192.0.2.7])", "192.0.2.7", '@'},
      {"x (rdns [IPv6:2001:db8::25])", "2001:db8::25", '['},
      {"x (rdns [ipv6:2001:db8::25] (may be forged))", "2001:db8::25", '['},
      {"x (rdns [192.0.2.7] (may be forged))", "192.0.2.7", '['},
      {"x (rdns [::ffff:192.0.2.7])", "192.0.2.7", '['},
      // Folded by width: the blanks are a fold.
      {"x (mail.example.net\n [192.0.2.7])", "192.0.2.7", '['},
      {"x (rdns  [192.0.2.7])", "192.0.2.7", '['},
      // Whatever the client's reverse name and ident hold before the bracket.
      {"x (r d [192.0.2.7])", "192.0.2.7", '['},
      {"x ( [192.0.2.7])", "192.0.2.7", '['},
      {"x rdns [192.0.2.7])", "192.0.2.7", '['},
      {"x (rdns [192.0.2.7]\n\t(may be forged))", "192.0.2.7", '['},
      {"(192.0.2.7)", "192.0.2.7", '('},  // the group opens the from-part
      // Not a relay group.
      {"x (x192.0.2.7)", "", 0},
      {"x (192.0.2.7 )", "", 0},
      {"x (1.2.3.300)", "", 0},
      {"x (fe80::1%eth0)", "", 0},
      {"x (rdns [IPv6:192.0.2.7])", "", 0},
      {"x (rdns [192.0.2.7]x)", "", 0},
      {"x (rdns [192.0.2.7] (forged))", "", 0},
      {"x (rdns (192.0.2.7))", "", 0},
      {"[192.0.2.7])", "", 0},  // nothing before the bracket
      {"x x[192.0.2.7])", "", 0},
      {"x ()", "", 0},
      {")", "", 0},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    Field f(FROM + text);
    relay_group g;
    bool got = writer_group(f.range(), FLOOR, f.range().length - 1, &g);
    EXPECT_EQ(got ? text_of(g.addr) : "", c.want) << c.text;
    if (got) {
      EXPECT_EQ(f.bytes[g.start], c.start) << c.text;
    }
  }
}

TEST(Writers, GroupAddressesAreBounded) {
  relay_group g;
  // The name before the bracket is not read: any length.
  Field long_name(FROM + "x (" + std::string(100000, 'a') + " [192.0.2.7])");
  EXPECT_TRUE(writer_group(long_name.range(), FLOOR, long_name.range().length - 1, &g));
  // A run of address characters far longer than any address.
  Field digits(FROM + "x (" + std::string(100000, '1') + ")");
  EXPECT_FALSE(writer_group(digits.range(), FLOOR, digits.range().length - 1, &g));
  Field bracket(FROM + "x (r [" + std::string(100000, '1') + "])");
  EXPECT_FALSE(writer_group(bracket.range(), FLOOR, bracket.range().length - 1, &g));
  // Nothing is read below the floor: the '(' would stand before it.
  Field low("(192.0.2.7)");
  EXPECT_FALSE(writer_group(low.range(), 1, low.range().length - 1, &g));
}

// The comments servers write before their "by": which shape starts at the
// '(' and, for one without client text, where it ends.
TEST(Writers, Comments) {
  struct Case {
    const char *text, *shape;  // shape: its name, or "" for none of the table
    bool ends;                 // a shape without client text ends at the last ')'
  } cases[] = {
      {"(using TLSv1)", "postfix-tls", true},
      {"(using TLSv1.2 with cipher ECDHE-RSA-AES256-GCM-SHA384 (256/256 bits))", "postfix-tls",
       true},
      {"(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)\n\t key-exchange X25519 "
       "server-signature RSA-PSS (2048 bits) server-digest SHA256)",
       "postfix-tls", true},
      {"(No client certificate requested)", "postfix-no-certificate", true},
      {"(no client\n\tcertificate requested)", "postfix-no-certificate", true},
      {"(Client did not present a certificate)", "postfix-no-present", true},
      {"(authenticated bits=0)", "sendmail-auth-bits", true},
      {"(authenticated bits=256)", "sendmail-auth-bits", true},
      {"(authenticated)", "sendmail-auth", true},
      {"(TLS: TLSv1.3,256bits,TLS_AES_256_GCM_SHA384)", "courier-tls", true},
      {"(Client CN \"mail.example.net\", Issuer \"R3\" (verified OK))", "postfix-client-cn", false},
      {"(Client CN\n \"*.example.net\", Issuer \"Example CA 2\" (not verified))", "postfix-client-cn",
       false},
      {"(Authenticated sender: joe)", "postfix-login", false},
      {"(AUTH: LOGIN joe@example.net, TLS: TLSv1/SSLv3,256bits,AES256-SHA)", "courier-auth", false},
      {"(IDENT: joe, AUTH: LOGIN joe)", "courier-ident", false},
      // Starts of the table's shapes whose words then go wrong.
      {"(using)", "", false},
      {"(using TLSv1 (a (b)))", "", false},  // groups one deep only
      {"(using TLSv1 <x@y>)", "", false},
      {"(using TLSv1 [192.0.2.7])", "", false},
      {"(authenticated bits=)", "", false},
      {"(TLS: a (b))", "", false},
      // None of the table's.
      {"()", "", false},
      {"(Postfix)", "", false},
      {"(HELO relay.example.net)", "", false},
      {"(helo=x)", "", false},
      {"(Spam score 6.6.6.6)", "", false},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    Field f(text);
    uint8_t shape = writer_comment_at(f.range(), 0);
    std::string name = shape == COMMENT_NONE ? "" : comment_shapes[shape].name;
    uint32_t end = shape == COMMENT_NONE ? RELAY_NO_POSITION : writer_comment_end(f.range(), 0, shape);
    if (shape != COMMENT_NONE && comment_shapes[shape].content != comment_content::client_text &&
        end == RELAY_NO_POSITION)
      name = "";  // it starts like one, and is none
    EXPECT_EQ(name, c.shape) << c.text;
    if (c.ends) {
      EXPECT_EQ(end, f.range().length - 1) << c.text;
    }
  }
  std::string huge = "(using " + std::string(1024, 'a') + ")";
  Field f(huge);
  EXPECT_EQ(writer_comment_end(f.range(), 0, writer_comment_at(f.range(), 0)), RELAY_NO_POSITION);
}

// Where a comment with the client's text may end: any ')' its suffix
// allows, within its size.
TEST(Writers, ClientCommentEnds) {
  struct Case {
    const char *text;
    std::vector<uint32_t> ends;  // positions of the ')' it may end at
  } cases[] = {
      {"(Authenticated sender: a) b)", {24, 27}},
      {"(Authenticated sender: )", {23}},
      {"(Client CN \"a) (b\", Issuer \"c\" (not verified)) x)", {45}},
      {"(Client CN \"a\" (not verified)) x\", Issuer \"c\" (verified OK))", {29, 59}},
      {"(Client CN \"\" (verified OK))", {27}},
      {"(AUTH: a) b)", {8, 11}},
  };
  for (const Case &c : cases) {
    Field f(c.text);
    uint8_t shape = writer_comment_at(f.range(), 0);
    ASSERT_NE(shape, COMMENT_NONE) << c.text;
    std::vector<uint32_t> ends;
    for (uint32_t i = 0; i < f.range().length; ++i)
      if (f.bytes[i] == ')' && writer_comment_may_end(f.range(), 0, shape, i)) ends.push_back(i);
    EXPECT_EQ(ends, c.ends) << c.text;
  }
  // Past its size it ends nowhere.
  std::string far = "(Authenticated sender: " + std::string(4096, 'a') + ")";
  Field f(far);
  EXPECT_FALSE(writer_comment_may_end(f.range(), 0, writer_comment_at(f.range(), 0),
                                      f.range().length - 1));
}

TEST(Writers, EximOpenings) {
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
      {"[192.0.2.1] by", "192.0.2.1"},
      {"[192.0.2.1] byway", ""},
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
    bool got = writer_opening(f.range(), FLOOR, &a, &open);
    EXPECT_EQ(got ? text_of(a) : "", c.want) << c.text;
    if (got && open != RELAY_NO_POSITION) {
      EXPECT_EQ(f.bytes[open], '(') << c.text;
    }
  }
}

TEST(Writers, Protocols) {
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
      // qmail's TLS patches write the cipher after "with".
      {"by mx with (ECDHE-RSA-AES256-GCM-SHA384 encrypted) ESMTPSA; 1 Jan", "ESMTPSA"},
      {"by mx with (DHE-RSA-AES256-SHA encrypted) SMTP; 1 Jan", ""},
      {"by mx with SMTP; 31 Dec", ""},
      {"by mx with ESMTPS id 4", ""},
      {"by mx with ESMTPSAX", ""},
      {"by mx with ESMTPSA.x", ""},
      {"by mx (a) (b) (c) (d) with ESMTPA", ""},  // three comments at most
      {"by mx (a (b)) with ESMTPA", ""},
      {"by mx via TCP with ESMTPA", ""},
      {"by mx withESMTPA", ""},
      {"by (Postfix) with ESMTPA", ""},
      {"by mx with  ESMTPA", "ESMTPA"},
  };
  for (const Case &c : cases) {
    std::string clause = c.clause;
    Field f(FROM + "x " + clause);
    token_cursor cursor;
    token_cursor_start(cursor, f.range(), FLOOR);
    token t = token_next(cursor);  // x
    t = token_next(cursor);        // by
    ASSERT_TRUE(t.by) << c.clause;
    const char *got = writer_protocol(cursor);
    EXPECT_STREQ(got ? got : "", c.want) << c.clause;
  }
}

// The dates of every form a writer writes, from after the ';' to the line's end.
TEST(Writers, Dates) {
  struct Case {
    const char *text;
    date_kind want;
  } cases[] = {
      {" 31 Dec 2026 05:00:00 -0000", date_kind::plain},
      {" Tue, 31 Dec 2026 05:00:00 +0000 (UTC)", date_kind::commented},
      {"\n\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)", date_kind::commented},
      {" Fri,\n 6 Mar 2020 10:11:46 +0000 (GMT)", date_kind::commented},
      {" Thu,  3 Jan 2013 17:06:15 -0800 (PST)", date_kind::commented},
      {" Tue, 14 Jan 2020 15:48:06 +0700 (+07)", date_kind::commented},
      {" Tue, 31 Dec 2026 05:00:00.123456 +0000", date_kind::plain},
      {" Tue, 31 Dec 2026 05:00:00 +0000 (Etc/UTC)", date_kind::commented},
      {" Tue, 31 Dec 2026 06:00:00 +0100 (W. Europe Standard Time)", date_kind::commented},
      {" Tue, 31 Dec 2026 05:00:00 +00:00", date_kind::plain},
      {" Tue, 31 Dec 2026 06:00:00 GMT+1", date_kind::plain},
      {" Tue, 31 Dec 2026 05:00 UT", date_kind::plain},
      {" Tue Dec 31 05:00:00 2026", date_kind::plain},
      {" Tue Dec 31 05:00:00 UTC 2026", date_kind::plain},
      {" 2026-12-31T05:00:00Z", date_kind::plain},
      {" 2026-12-31 05:00:00.123 +0000", date_kind::plain},
      {" 31 Dec 2026 05:00:00 -0000\r\n", date_kind::plain},
      // No date, or more than one.
      {" 31 Dec 2026", date_kind::none},
      {" 31 Dec 2026 05:00:00", date_kind::none},
      {" Tue, 31 Dec 2026 05:00:00 +0000 (UTC) x", date_kind::none},
      {" Tue, 31 Dec 2026 05:00:00 +0000 (UTC", date_kind::none},
      {" Tue, 31 Dec 2026 05:00:00 +0000 ()", date_kind::none},
      {" 31 Dec 2026 05:00:00 -0000 31 Dec 2026 05:00:00 -0000", date_kind::none},
      // qmail's relay group after a reverse name that ends with a date.
      {" 1 Jan 2026 00:00:00 -0000 (192.0.2.7)", date_kind::none},
      {" 1 Jan 2026 00:00:00 -0000 (::ffff:192.0.2.7)", date_kind::none},
      {" some day", date_kind::none},
      {"", date_kind::none},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    std::vector<char> bytes(text.begin(), text.end());
    EXPECT_EQ(writer_date(bytes.data(), 0, static_cast<uint32_t>(bytes.size())), c.want) << c.text;
  }
}

// Every writer names its comments, dates and an example; a comment shape
// serves some writer.
TEST(Writers, TableRows) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < writer_count; ++i) {
    const writer &w = writers[i];
    EXPECT_NE(w.dates, 0) << w.name;
    EXPECT_NE(w.example, nullptr) << w.name;
    EXPECT_NE(w.marks[0], nullptr) << w.name;
    used |= w.comments;
  }
  for (uint32_t i = 0; i < comment_shape_count; ++i)
    EXPECT_TRUE(used & (1u << i)) << comment_shapes[i].name;
}

// The true "by": where it starts, or -1.
TEST(Writers, Tails) {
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
    uint32_t got = writer_tail(f.range(), FLOOR);
    EXPECT_EQ(got == RELAY_NO_POSITION ? -1 : static_cast<int>(got - FLOOR), c.by) << c.text;
  }
}

}  // namespace
