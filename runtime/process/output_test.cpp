/*
 * Tests the decoder alone on hand-cut chunks, the pipe reader on real descriptors, and both
 * together on characters that a read or a message cuts in two. Where a test reads to the end, the
 * write ends are closed beforehand, so end of file arrives without a child process. Messages
 * outlive the reader's queue because each Data message shares ownership of the buffer its view
 * points into.
 */
#include "runtime/process/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>

#include "core/utf8.hpp"

namespace kovra::runtime::process {
namespace {

using platform::process::Pipe;
using platform::process::UniqueFd;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(ProcessOutputDecoder, ChunksDecodeWithMaximalSubpartReplacement) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // fed in order, final flush after the last
    std::vector<std::string> texts;   // text of each chunk, then of the flush
    std::uint64_t replacements;
  };
  const std::string fffd(kFffd);
  // In the last case the first chunk gives no text and leaves E0 B8 pending; the second decodes E0
  // B8 61, replaces the two-byte subpart once and keeps the "a". ED A0 80 gives three replacements
  // instead, since A0 can't follow ED and so each byte fails by itself. Literals such as "ab\x80"
  // are split before "cd" because the hex escape would take in those letters too.
  const Case cases[] = {
      {"three-byte char split 1+2", {"\xE0", "\xB8\x81"}, {"", "\xE0\xB8\x81", ""}, 0},
      {"lone continuation byte",
       {"ab\x80"
        "cd"},
       {"ab" + fffd + "cd", ""},
       1},
      {"E2 82 then A is one subpart",
       {"\xE2\x82"
        "A"},
       {fffd + "A", ""},
       1},
      {"stream ends inside a char", {"x\xE2\x82"}, {"x", fffd}, 1},
      {"four-byte char across three chunks",
       {"\xF0\x9F", "\x98", "\x80!"},
       {"", "", "\xF0\x9F\x98\x80!", ""},
       0},
      {"invalid lead bytes one each", {"\xC0\x80\xFF"}, {fffd + fffd + fffd, ""}, 3},
      {"surrogate encoding", {"\xED\xA0\x80"}, {fffd + fffd + fffd, ""}, 3},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {fffd + fffd + fffd + fffd, ""}, 4},
      {"truncated then new char", {"\xE0\xB8", "a"}, {"", fffd + "a", ""}, 1},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, since pending bytes and the replacement count carry over from
    // call to call.
    OutputDecoder decoder;
    std::vector<std::string> texts;
    for (const auto& chunk : c.chunks) texts.push_back(decode_output_chunk(decoder, chunk, false));
    // The flush turns held bytes into text: after "x", E2 82 is still pending and becomes one
    // U+FFFD here.
    texts.push_back(decode_output_chunk(decoder, {}, true));
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(decoder.replacements, c.replacements) << c.name;
    EXPECT_TRUE(decoder.pending.empty()) << c.name;
  }
}

// Everything the two pipes give until both have ended, read as the runner reads them.
std::vector<PipeMessage> read_until_both_end(RunOutputPipes& pipes) {
  std::deque<PipeMessage> out;
  std::vector<PipeMessage> messages;
  // Counts End messages rather than calls, because one call can end both streams, and a failed
  // read also finishes with End.
  for (int ends = 0; ends < 2;) {
    // Stopping on false keeps a pipe that never ends from looping here for good.
    if (!pipes.wait_and_read(std::chrono::seconds(10), -1, out)) {
      ADD_FAILURE() << "no pipe ended within the wait";
      break;
    }
    for (auto& m : out) {
      if (m.kind == PipeMessage::End) ++ends;
      messages.push_back(std::move(m));
    }
    // The moved-from messages must go, or the next round would count their End again.
    out.clear();
  }
  return messages;
}

TEST(ProcessRunOutputPipes, CharactersCutByAReadOrAMessageDecodeAsOneText) {
  // The pipe holds the whole output before it is read, so the first read ends exactly at
  // kPipeReadSize and every message but the last of a read holds kReadSize bytes.
  struct Case {
    const char* name;
    std::size_t before;  // ASCII bytes ahead of the tail
    std::string tail;
  };
  // With 65535 letters ahead, E0 is the last byte of the first read and B8 81 open the second.
  // With 4093 ahead, F0 9F 98 fill up the first 4096-byte message and 80 starts the next one of
  // the same read.
  const Case cases[] = {
      {"three-byte character cut 1+2 by the read", kPipeReadSize - 1, "\xE0\xB8\x81z"},
      {"three-byte character cut 2+1 by the read", kPipeReadSize - 2, "\xE0\xB8\x81z"},
      {"four-byte character cut by a message inside a read", kReadSize - 3, "\xF0\x9F\x98\x80z"},
      {"lone continuation byte first in the second read", kPipeReadSize, "\x80z"},
      {"cut-off character ending the first read", kPipeReadSize - 2, "\xE0\xB8z"},
  };
  for (const auto& c : cases) {
    const std::string data = std::string(c.before, 'a') + c.tail;
    Pipe pipe;
    ASSERT_EQ(platform::process::make_pipe(pipe), 0);
    // All the data is written before anyone reads, so the pipe must hold it whole or the write
    // would block forever. The call returns the capacity actually set, which is what gets
    // compared.
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4 * kPipeReadSize), static_cast<int>(data.size()));
    ASSERT_EQ(::write(pipe.write.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    pipe.write.reset();
    Pipe quiet;  // stderr, ended at once
    ASSERT_EQ(platform::process::make_pipe(quiet), 0);
    quiet.write.reset();
    RunOutputPipes pipes(std::move(pipe.read), std::move(quiet.read));
    const auto messages = read_until_both_end(pipes);
    // Where the case cuts: the end of the first read, or of the first message.
    const std::size_t cut = data.size() > kPipeReadSize ? kPipeReadSize : kReadSize;
    OutputDecoder decoder;
    std::string text;
    std::size_t offset = 0;
    bool cut_there = false;
    for (const auto& m : messages) {
      if (m.kind != PipeMessage::Data) continue;
      EXPECT_LE(m.bytes.size(), kReadSize) << c.name;
      offset += m.bytes.size();
      // Shows that a message boundary really fell at the intended byte; without it a case could
      // pass with its character never cut.
      cut_there = cut_there || offset == cut;
      text += decode_output_chunk(decoder, m.bytes, false);
    }
    text += decode_output_chunk(decoder, {}, true);
    EXPECT_TRUE(cut_there) << c.name;
    std::size_t replacements = 0;
    // Decoding the uncut data in one pass gives the reference, so the cuts must change neither the
    // text nor the number of replacements.
    EXPECT_EQ(text, core::utf8_decode_lossy(data, &replacements)) << c.name;
    EXPECT_EQ(decoder.replacements, replacements) << c.name;
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const PipeMessage& m) { return m.kind == PipeMessage::End; }),
              2)
        << c.name;
  }
}

TEST(ProcessRunOutputPipes, BothStreamsArriveInOrderedChunksEachEndingOnce) {
  Pipe out;
  Pipe err;
  ASSERT_EQ(platform::process::make_pipe(out), 0);
  ASSERT_EQ(platform::process::make_pipe(err), 0);
  ASSERT_GE(::fcntl(out.write.get(), F_SETPIPE_SZ, 4 * kPipeReadSize), static_cast<int>(kPipeReadSize + 10));
  std::string data;
  // Neighbouring messages start at different letters, as 4096 is 14 more than a multiple of 26, so
  // a lost or swapped message changes the text.
  for (std::size_t i = 0; i < kPipeReadSize + 10; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(::write(out.write.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::write(err.write.get(), "warning", 7), 7);
  out.write.reset();
  err.write.reset();
  RunOutputPipes pipes(std::move(out.read), std::move(err.read));
  const auto messages = read_until_both_end(pipes);
  std::string texts[2];
  int ends = 0;
  for (const auto& m : messages) {
    if (m.kind == PipeMessage::End) {
      ++ends;
      continue;
    }
    ASSERT_EQ(m.kind, PipeMessage::Data);
    ASSERT_TRUE(m.stream == "stdout" || m.stream == "stderr") << m.stream;
    EXPECT_GE(m.bytes.size(), 1u);
    EXPECT_LE(m.bytes.size(), kReadSize);
    // Collected per stream, since only the order within one stream is checked, not how the two
    // interleave.
    texts[m.stream == "stdout" ? 0 : 1] += m.bytes;
  }
  EXPECT_EQ(messages.back().kind, PipeMessage::End);
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(texts[0], data);
  EXPECT_EQ(texts[1], "warning");
}

TEST(ProcessRunOutputPipes, FailedReadGivesErrorThenEndForThatStreamOnly) {
  // Reading a folder fails with EISDIR; the other pipe is read on to its end.
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipe err;
  ASSERT_EQ(platform::process::make_pipe(err), 0);
  ASSERT_EQ(::write(err.write.get(), "e", 1), 1);
  err.write.reset();
  RunOutputPipes pipes(std::move(folder), std::move(err.read));
  const auto messages = read_until_both_end(pipes);
  std::vector<std::pair<PipeMessage::Kind, std::string>> seen;
  for (const auto& m : messages) seen.emplace_back(m.kind, m.kind == PipeMessage::Data ? m.stream : "");
  const std::vector<std::pair<PipeMessage::Kind, std::string>> error_then_end = {{PipeMessage::Error, ""},
                                                                                  {PipeMessage::End, ""}};
  // Error, End, the Data of stderr and its End make four; this also keeps the range of the first
  // two below valid.
  ASSERT_GE(seen.size(), 4u);
  // The folder stands in the stdout place, which is read before stderr, so its two messages come
  // first.
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 2), error_then_end);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::pair{PipeMessage::Data, std::string("stderr")}), 1);
  EXPECT_EQ(seen.back().first, PipeMessage::End);
}

TEST(ProcessRunOutputPipes, TheCallersDescriptorEndsTheWaitWithNothingRead) {
  // The pipes stay open and silent, as while a child runs; the child's end is told on the other
  // descriptor, which the wait leaves unread for its owner.
  Pipe out;
  Pipe err;
  ASSERT_EQ(platform::process::make_pipe(out), 0);
  ASSERT_EQ(platform::process::make_pipe(err), 0);
  int told[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, told), 0);
  UniqueFd ours(told[0]);
  UniqueFd theirs(told[1]);
  ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
  // Only the read ends move away; the write ends stay in the local pipes, so neither stream
  // reports end of file.
  RunOutputPipes pipes(std::move(out.read), std::move(err.read));
  // The wait's ten minutes are far beyond the 60 seconds allowed below, so returning in time means
  // the descriptor woke it, not the time-out.
  auto waited = std::async(std::launch::async, [&] {
    std::deque<PipeMessage> got;
    const bool read = pipes.wait_and_read(std::chrono::minutes(10), ours.get(), got);
    return std::pair{read, got.size()};
  });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waited.get(), (std::pair<bool, std::size_t>{false, 0}));
  char byte = 0;
  // The byte is still there, so the wait only polled the descriptor; MSG_DONTWAIT makes a missing
  // byte fail the check instead of blocking.
  EXPECT_EQ(::recv(ours.get(), &byte, 1, MSG_DONTWAIT), 1);
}

}  // namespace
}  // namespace kovra::runtime::process
