// The option parser's state after each call, and its message lines.
#include "../../support/option.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../support/iobuf.h"

namespace {

// Runs the option parser over whole command lines and compares each result, argument, final index
// and message with a table. A Case holds the words, the option letters and the expected Steps.
// parse() feeds the words to a parser supplied by the test and catches its messages by pointing
// the shared error_stream at a pipe, then sets the stream back to descriptor 2. Because that
// stream is shared, two calls of parse() must not overlap.
struct Step {
  int result;
  std::string argument;  // "" when none
};

struct Case {
  std::vector<const char *> words;
  const char *options;
  std::vector<Step> steps;  // results before the final -1
  int index_after;
  std::string messages;
};

// Runs a fresh parser over words until -1 and returns what it wrote to
// descriptor 2; the parser as it ended in *parser.
std::string parse(const Case &c, std::vector<Step> *steps, option_parser *parser) {
  std::vector<char *> argv;
  for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
  // The list ends in a null pointer as main's argv does; the count passed on leaves it out.
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  error_stream.fd = fds[1];
  // The bound turns a parser that never ends into a wrong step count instead of a hang.
  for (int guard = 0; guard < 20; ++guard) {
    int r = option_next(parser, static_cast<int>(c.words.size()), argv.data(), c.options);
    if (r == OPTION_END) break;
    steps->push_back({r, parser->argument ? parser->argument : ""});
  }
  // Flush while the stream still points at the pipe, or buffered messages would miss it.
  iobuf_flush(&error_stream);
  error_stream.fd = 2;
  // The read loop below sees the end only once the write end is closed.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Option, CommandLines) {
  const Case cases[] = {
      {{"relaytap", "-s", "3", "out"}, "s:", {{'s', "3"}}, 3, ""},
      {{"relaytap", "-s3", "out"}, "s:", {{'s', "3"}}, 2, ""},
      {{"relaytap", "-x", "out"}, "s:", {{'?', ""}}, 2, "relaytap: illegal option -- x\n"},
      {{"relaytap", "-s"}, "s:", {{'?', ""}}, 2, "relaytap: option requires an argument -- s\n"},
      {{"/usr/local/bin/relaytap", "-x"}, "s:", {{'?', ""}}, 2, "relaytap: illegal option -- x\n"},
      {{"relaytap", "out", "-s", "3"}, "s:", {}, 1, ""},
      {{"relaytap", "--", "-s"}, "s:", {}, 2, ""},
      {{"relaytap", "--help", "out"}, "s:", {}, 2, ""},
      {{"relaytap", "-", "out"}, "s:", {}, 1, ""},
      {{"relaytap", "-s", "-x", "out"}, "s:", {{'s', "-x"}}, 3, ""},
      {{"relaytap", "-s", "--", "out"}, "s:", {{'s', "--"}}, 3, ""},
      {{"p", "-ba", "x"}, "ab", {{'b', ""}, {'a', ""}}, 2, ""},
      {{"p", "-:"}, "a:b", {{'?', ""}}, 2, "p: illegal option -- :\n"},
      {{"p", "-bqa", "x"}, "ab", {{'b', ""}, {'?', ""}, {'a', ""}}, 2, "p: illegal option -- q\n"},
      {{"p", "-bcarg", "-c", "", "z"}, "bc:", {{'b', ""}, {'c', "arg"}, {'c', ""}}, 4, ""},
  };
  for (const Case &c : cases) {
    std::vector<Step> steps;
    option_parser parser;
    std::string messages = parse(c, &steps, &parser);
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    // Stops here on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(steps.size(), c.steps.size()) << line;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].result, c.steps[i].result) << line << "step " << i;
      EXPECT_EQ(steps[i].argument, c.steps[i].argument) << line << "step " << i;
    }
    EXPECT_EQ(parser.index, c.index_after) << line;
    EXPECT_EQ(messages, c.messages) << line;
  }
}

TEST(Option, EachParserKeepsItsOwnPlaceNameAndMessages) {
  // The bad letter x shares a word with a good one, so the index moves to 2 only after both.
  const Case c = {{"relaytap", "-6x", "out"}, "6", {{'6', ""}, {'?', ""}}, 2, ""};
  std::vector<Step> steps;
  option_parser quiet;
  quiet.messages = false;
  EXPECT_EQ(parse(c, &steps, &quiet), "");
  EXPECT_EQ(quiet.index, 2);
  // parse() appends to steps, so the first run's results must go.
  steps.clear();
  option_parser named;
  // A name set here replaces the one otherwise taken from argv[0], "relaytap".
  named.program_name = "tool";
  EXPECT_EQ(parse(c, &steps, &named), "tool: illegal option -- x\n")
      << "a second parser starts again at argv[1]";
  EXPECT_EQ(steps.size(), 2u);
}

TEST(Option, ProblemLetterAndSilentScan) {
  option_parser p;
  const char *words[] = {"p", "-z", nullptr};
  EXPECT_EQ(option_scan(&p, 2, const_cast<char **>(words), "a"), '?');
  EXPECT_EQ(p.problem, 'z');
  // The same parser goes on where it stopped: "-z" is used up and index 2 equals the count, so the
  // options are over.
  EXPECT_EQ(option_scan(&p, 2, const_cast<char **>(words), "a"), -1);
  EXPECT_EQ(p.index, 2);
  option_parser fresh;
  // With a count of 0 even a null argv is accepted and gives the end at once.
  EXPECT_EQ(option_scan(&fresh, 0, nullptr, "a"), -1);
}

}  // namespace
