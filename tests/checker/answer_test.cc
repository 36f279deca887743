// What list answers mean: codes in 127/8 list, 127.255.255/24 are the
// list's error codes, anything outside 127/8 is no list answer; and the
// zone=CODES filters that pick codes.
#include "../../checker/answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// text has to be a complete dotted quad for inet_pton to set the octets; they are stored in
// network order, first number first.
ipv4_addr v4(const char *text) {
  ipv4_addr a;
  inet_pton(AF_INET, text, a.octet);
  return a;
}

std::string text_of(const ipv4_addr &a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.octet, t, sizeof t);
  return t;
}

// A filter is valid only as a whole: one empty item, stray blank or reversed range refuses the
// text. Equal range ends and zero-padded numbers such as 000 are accepted.
TEST(AnswerFilter, ValidAndRefusedForms) {
  for (const char *ok : {"127.0.0.2", "127.0.0.2,127.0.0.4-127.0.0.7", "127.0.0.3-127.0.0.3",
                         "127.000.0.2", "0.0.0.0-255.255.255.255"})
    EXPECT_TRUE(answer_filter_valid(text_range(ok))) << ok;
  for (const char *bad :
       {"", ",", "127.0.0.2,", ",127.0.0.2", "127.0.0.2,,127.0.0.3", "127.0.0.7-127.0.0.2",
        "127.0.0.256", "127.0.0", "127.0.0.2x", "127.0.0.2-", "-127.0.0.2", "127.0.0.2.5",
        " 127.0.0.2", "127.0.0.2 ", "127.0.0.2-127.0.0.3-127.0.0.4", "=", "a.b.c.d"})
    EXPECT_FALSE(answer_filter_valid(text_range(bad))) << bad;
}

TEST(AnswerFilter, MatchesAddressesAndWholeRanges) {
  const char *codes = "127.0.0.2,127.0.0.4-127.0.0.7,127.0.1.0-127.0.2.255";
  struct {
    const char *code;
    bool match;
  } cases[] = {{"127.0.0.2", true},  {"127.0.0.3", false}, {"127.0.0.4", true},
               {"127.0.0.7", true},  {"127.0.0.8", false}, {"127.0.1.200", true},
               {"127.0.2.255", true}, {"127.0.3.0", false}, {"127.0.0.1", false}};
  for (auto &c : cases) EXPECT_EQ(answer_filter_match(text_range(codes), v4(c.code)), c.match) << c.code;
}

// One lookup: the addresses in the order they arrive, the filter (null for none), and the expected
// kind with the one address that must be reported for it.
struct classify_case {
  std::vector<const char *> answer;
  const char *filter;
  a_answer kind;
  const char *code;
};

TEST(AnswerClassify, TheStrongestFindingDecides) {
  const classify_case cases[] = {
      {{}, nullptr, a_answer::none, "0.0.0.0"},
      {{"127.0.0.2"}, nullptr, a_answer::listed, "127.0.0.2"},
      {{"127.0.0.10"}, nullptr, a_answer::listed, "127.0.0.10"},
      // The big lists' error codes: no verdict about the address.
      {{"127.255.255.252"}, nullptr, a_answer::list_error, "127.255.255.252"},
      {{"127.255.255.254"}, nullptr, a_answer::list_error, "127.255.255.254"},
      {{"127.255.255.255"}, nullptr, a_answer::list_error, "127.255.255.255"},
      // A resolver's advertising address for "no such name".
      {{"198.51.100.80"}, nullptr, a_answer::not_list, "198.51.100.80"},
      {{"198.51.100.80", "127.0.0.2"}, nullptr, a_answer::listed, "127.0.0.2"},
      {{"127.255.255.254", "127.0.0.3"}, nullptr, a_answer::listed, "127.0.0.3"},
      // Filters pick codes; an error code still means a failed lookup.
      {{"127.0.0.9"}, "127.0.0.2,127.0.0.4-127.0.0.7", a_answer::not_in_filter, "127.0.0.9"},
      {{"127.0.0.9", "127.0.0.5"}, "127.0.0.2,127.0.0.4-127.0.0.7", a_answer::listed,
       "127.0.0.5"},
      {{"127.0.0.9", "127.255.255.254"}, "127.0.0.2", a_answer::list_error, "127.255.255.254"},
      {{"10.0.0.1"}, "10.0.0.1", a_answer::not_list, "10.0.0.1"},
      // Answers come in any order: among equals the lowest decides.
      {{"127.0.0.10", "127.0.0.4", "127.0.0.2"}, nullptr, a_answer::listed, "127.0.0.2"},
      {{"127.0.0.4", "127.0.0.10", "127.0.0.2"}, "127.0.0.4-127.0.0.10", a_answer::listed,
       "127.0.0.4"},
      {{"127.255.255.254", "127.255.255.252"}, nullptr, a_answer::list_error, "127.255.255.252"},
      {{"127.0.0.9", "127.0.0.8"}, "127.0.0.2", a_answer::not_in_filter, "127.0.0.8"},
      {{"198.51.100.80", "192.0.2.80"}, nullptr, a_answer::not_list, "192.0.2.80"},
  };
  for (const auto &c : cases) {
    std::string bytes;
    for (const char *a : c.answer) {
      ipv4_addr x = v4(a);
      bytes.append(reinterpret_cast<char *>(x.octet), 4);
    }
    // Three bytes is the longest tail that cannot make an address: an empty answer gives 3 bytes
    // and must classify as none, two addresses give 11.
    bytes += "xyz";  // bytes after the last whole address are not addresses
    // A null filter becomes an empty range, which here means no filter, although
    // answer_filter_valid refuses an empty text.
    a_meaning m = a_answer_classify(byte_range(bytes.data(), static_cast<uint32_t>(bytes.size())),
                                    c.filter ? text_range(c.filter) : byte_range());
    // The label needs its own text for the empty answer, which has no first item to print.
    EXPECT_EQ(m.kind, c.kind) << (c.answer.empty() ? "(empty)" : c.answer[0]);
    EXPECT_EQ(text_of(m.code), c.code);
  }
}

}  // namespace
