/*
 * Exercises LineSplitter through push, which returns owned events. A table of streams is cut in
 * several ways and must give the same events each time; separate tests then cover what single cuts
 * and sizes do: a CR LF pair split between chunks, the byte limit of an event block, UTF-8
 * checking and the report of an unfinished frame.
 */
#include "api/sse.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kovra::api {
namespace {

// Feeds the whole stream in one chunk, byte by byte, and in pseudo-random pieces; every split must
// give the same events.
std::vector<std::vector<SseEvent>> split_all_ways(std::string_view stream) {
  // Gives seven results: one for the whole stream, one for single bytes and five for random
  // pieces. A failed push turns its result into one event named "<failed>", which no case expects,
  // so a failure shows up as an ordinary mismatch.
  std::vector<std::vector<SseEvent>> results;
  {
    LineSplitter s;
    auto r = s.push(stream);
    results.push_back(r ? *r : std::vector<SseEvent>{{"<failed>", ""}});
  }
  {
    LineSplitter s;
    std::vector<SseEvent> all;
    bool failed = false;
    for (char c : stream) {
      // The view covers only the loop variable, which is gone after this pass; the events can be
      // collected because push copies their texts.
      auto r = s.push(std::string_view(&c, 1));
      if (!r) {
        failed = true;
        break;
      }
      all.insert(all.end(), r->begin(), r->end());
    }
    results.push_back(failed ? std::vector<SseEvent>{{"<failed>", ""}} : all);
  }
  // The fixed seed repeats the same cuts on each run, so a failure can be reproduced. The rounds
  // share the generator and so draw different pieces.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    LineSplitter s;
    std::vector<SseEvent> all;
    bool failed = false;
    std::size_t at = 0;
    while (at < stream.size() && !failed) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
      // The last piece may be shorter than n, since substr stops at the end of the stream; `at`
      // may then pass the size, which the loop condition allows for.
      auto r = s.push(stream.substr(at, n));
      at += n;
      if (!r)
        failed = true;
      else
        all.insert(all.end(), r->begin(), r->end());
    }
    results.push_back(failed ? std::vector<SseEvent>{{"<failed>", ""}} : all);
  }
  return results;
}

struct FramingCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

class SseFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(SseFraming, YieldsTheSameEventsWhereverTheChunksAreCut) {
  const auto& c = GetParam();
  for (const auto& got : split_all_ways(c.stream)) EXPECT_EQ(got, c.events) << c.name;
}

const std::string kBom = "\xEF\xBB\xBF";

// Each case's name becomes part of its test name, so names must be unique and hold only letters,
// digits and underscores. Byte order marks are stripped from the first line alone: a line of
// nothing else becomes blank, while on the second line the mark makes the field name differ from
// "data", so "b" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SseFraming,
    ::testing::Values(
        FramingCase{"two_data_lines", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
        FramingCase{"crlf_result", "event: result\r\ndata: {}\r\n\r\n", {{"result", "{}"}}},
        FramingCase{"cr_only", "event: x\rdata: 1\r\r", {{"x", "1"}}},
        FramingCase{
            "mixed_terminators", "data: 1\r\n\ndata: 2\r\rdata: 3\n\r\n", {{"", "1"}, {"", "2"}, {"", "3"}}},
        FramingCase{"data_without_colon", "data\n\n", {{"", ""}}},
        FramingCase{"only_one_space_removed", "data:  x\n\n", {{"", " x"}}},
        FramingCase{"no_space_after_colon", "data:x\n\n", {{"", "x"}}},
        FramingCase{"event_without_data_resets_name", "event: a\n\ndata: 1\n\n", {{"", "1"}}},
        FramingCase{
            "comments_and_unknown_fields", ": hi\nid: 3\nretry: 10\nDATA: no\ndata: yes\n\n", {{"", "yes"}}},
        FramingCase{"last_event_name_wins", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1"}}},
        FramingCase{"no_event_before_blank_line", "data: 1\n", {}},
        FramingCase{"two_boms_before_data", kBom + kBom + "data: x\n\n", {{"", "x"}}},
        FramingCase{"bom_on_second_line_is_a_field_name", "data: a\n" + kBom + "data: b\n\n", {{"", "a"}}},
        FramingCase{"bom_alone_is_a_blank_line", kBom + "\ndata: x\n\n", {{"", "x"}}},
        FramingCase{"thai_text", "data: สวัสดี\n\n", {{"", "สวัสดี"}}},
        FramingCase{"long_lines_mixing_ascii_and_thai",
                    "event: " + std::string(40, 'e') + "\ndata: " + std::string(25, 'a') + "สวัสดี" +
                        std::string(33, 'b') + "\r\ndata: " + std::string(16, 'c') + "\n\n",
                    {{std::string(40, 'e'),
                      std::string(25, 'a') + "สวัสดี" + std::string(33, 'b') + "\n" + std::string(16, 'c')}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The CR ends the line at once and sets after_cr_, so the LF that opens the second chunk is
// skipped. The two data lines stay in one block.
TEST(SseFramingLimits, CrAtChunkEndAndLfAtNextStartAreOneLineEnd) {
  LineSplitter s;
  auto a = s.push("data: a\r");
  auto b = s.push("\ndata: b\n\n");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->empty());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].data, "a\nb");  // not two events: the LF did not make a blank line
}

TEST(SseFramingLimits, EventBlockOfExactlyTheLimitPassesAndOneMoreByteFails) {
  // Comment bytes count too: a block made of a comment and a data line.
  const std::size_t comment = 1000;
  // The colon and 999 letters make a 1000-byte comment line, and "data: " adds 6. With a fill of
  // 3,998,994 the block holds exactly 4,000,000 bytes, line ends not counted.
  const std::string head = ":" + std::string(comment - 1, 'c') + "\n" + "data: ";
  const std::size_t fill = LineSplitter::kMaxEventBytes - comment - 6;
  {
    LineSplitter s;
    auto r = s.push(head + std::string(fill, 'x') + "\n\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].data.size(), fill);
  }
  {
    LineSplitter s;
    // An event completed earlier in the same chunk is lost with the failure.
    auto r = s.push("data: early\n\n" + head + std::string(fill + 1, 'x') + "\n\n");
    EXPECT_FALSE(r);
  }
  {
    // The count restarts after a blank line: two blocks at the limit pass.
    LineSplitter s;
    // Each block has 6 + 3,999,994 bytes, the limit itself. Without the reset at the blank line,
    // the second block would fail on its data line.
    const std::string block = "data: " + std::string(LineSplitter::kMaxEventBytes - 6, 'y') + "\n\n";
    auto r = s.push(block + block);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
  }
}

TEST(SseFramingLimits, InvalidUtf8FailsInAnyLineIncludingComments) {
  // The three streams hold a byte that UTF-8 never uses, a lead byte with no continuation, and an
  // encoded surrogate. Validation comes before a line is read as a field, so comments and ignored
  // fields are checked too.
  for (std::string stream :
       {std::string(":\xff\n"), std::string("data: \xc3\n\n"), std::string("id: \xed\xa0\x80\n")}) {
    LineSplitter s;
    EXPECT_FALSE(s.push(stream)) << stream;
  }
  // A multi-byte character cut between chunks is fine.
  LineSplitter s;
  // This push succeeds because the line has not ended: its bytes wait in line_ and are validated
  // as a whole once the next chunk brings the terminator.
  ASSERT_TRUE(s.push("data: \xe0\xb8"));
  auto r = s.push("\xaa\n\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].data, "\xe0\xb8\xaa");
}

TEST(SseFramingLimits, InvalidUtf8AfterLongAsciiRunsFailsWhereverTheLineIsCut) {
  // Bad bytes on both sides of a 16-byte block edge of the line, with the line read in place (one
  // chunk) and gathered over two chunks.
  for (std::size_t run : {9u, 10u, 11u, 25u, 26u, 27u, 60u}) {
    const std::string stream = "data: " + std::string(run, 'x') + "\xe0\x80\xaf" + "tail\n\n";
    // The cuts fall before everything, inside the field name, right before and right after the
    // first bad byte, and before the two line feeds. In each case the line ends in the second
    // piece, so that push is the one to fail.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, run + 6, run + 7, stream.size() - 2}) {
      LineSplitter s;
      auto first = s.push(std::string_view(stream).substr(0, cut));
      auto second = first ? s.push(std::string_view(stream).substr(cut)) : first;
      EXPECT_FALSE(first && second) << "run " << run << ", cut at " << cut;
    }
  }
}

TEST(SseFramingLimits, UnfinishedFrameIsReported) {
  struct Case {
    std::string stream;
    bool unfinished;
  };
  // In order, the unfinished cases hold a partial line, an event name and a data line. A comment
  // leaves nothing pending, and the blank line releases the finished event.
  for (const auto& c : std::vector<Case>{{"data: x", true},
                                         {"event: a\n", true},
                                         {"data: x\n", true},
                                         {"data: x\n\n", false},
                                         {": note\n", false},
                                         {"", false}}) {
    LineSplitter s;
    ASSERT_TRUE(s.push(c.stream));
    EXPECT_EQ(s.has_unfinished_frame(), c.unfinished) << c.stream;
  }
}

}  // namespace
}  // namespace kovra::api
