// Reading a run's output pipes, and the incremental UTF-8 decoder that turns admitted output bytes
// into text. The runner reads both pipes on its own thread (RunOutputPipes).
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/fd.hpp"

namespace kovra::runtime::process {

// The most bytes one Data message carries: the unit of the output cap and of the output events.
inline constexpr std::size_t kReadSize = 4096;
// What one read asks of the pipe. A busy child fills the pipe faster than reads of kReadSize drain
// it; one read of this size becomes up to 16 messages that share its buffer.
inline constexpr std::size_t kPipeReadSize = 65536;

struct PipeMessage {
  enum Kind { Data, End, Error } kind = End;
  std::string stream;                         // Data only: "stdout" or "stderr"
  std::string_view bytes;                     // Data only: 1 to kReadSize bytes of `buffer`
  std::shared_ptr<const std::string> buffer;  // Data only: what one read returned; keeps `bytes` alive
};

// The two output pipes of a run, read on the runner's own thread: one wait covers both pipes and a
// descriptor of the caller's (the one that tells of the child's end), so a run costs no hand-off
// between threads.
class RunOutputPipes {
 public:
  RunOutputPipes(platform::process::UniqueFd stdout_read, platform::process::UniqueFd stderr_read);

  // Waits up to the time-out until a pipe can be read or `also` (-1: none) is readable, then reads
  // once from each pipe that can be read, adding to `out`: Data messages of at most kReadSize bytes
  // in order, End at end of file, Error then End on a failed read. A pipe that has ended is closed
  // and waited on no more. True when messages were added.
  bool wait_and_read(std::chrono::milliseconds timeout, int also, std::deque<PipeMessage>& out);

 private:
  struct Stream {
    platform::process::UniqueFd fd;
    std::string name;
    std::shared_ptr<std::string> buffer;
  };
  Stream streams_[2];
  std::vector<PipeMessage> batch_;
};

struct OutputDecoder {
  std::string pending;             // 0 to 3 bytes: the start of a sequence the next chunk may finish
  std::uint64_t replacements = 0;  // U+FFFD inserted so far
};

// Decodes the pending bytes plus the chunk. Every invalid sequence (its maximal subpart) becomes one
// U+FFFD; an unfinished sequence at the end waits for the next chunk unless final is set, when it
// becomes one U+FFFD as well. The text may be empty.
std::string decode_output_chunk(OutputDecoder& decoder, std::string_view bytes, bool final);

// The same text without a copy where none is needed: a chunk of whole, valid characters with
// nothing pending (the usual case) is its own text, and the view is `bytes` itself; otherwise the
// text is built in `scratch` and the view is of it. Valid until either is changed.
std::string_view decode_output_view(OutputDecoder& decoder, std::string_view bytes, bool final,
                                    std::string& scratch);

}  // namespace kovra::runtime::process
