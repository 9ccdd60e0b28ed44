// Reading a run's output pipes, and the incremental UTF-8 decoder that turns admitted output bytes
// into text. The runner reads both pipes on its own thread (RunOutputPipes); a pipe can also be
// drained by a reader thread of its own into a bounded channel (spawn_pipe_reader), for a reader
// that cannot wait on the pipes itself.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/fd.hpp"
#include "runtime/process/pooled_thread.hpp"

namespace kovra::runtime::process {

// The most bytes one Data message carries: the unit of the output cap and of the output events.
inline constexpr std::size_t kReadSize = 4096;
// What one read asks of the pipe. A busy child fills the pipe faster than reads of kReadSize drain
// it; one read of this size becomes up to 16 messages that share its buffer, sent as one batch.
inline constexpr std::size_t kPipeReadSize = 65536;
inline constexpr std::size_t kReaderChannelBound = 64;

struct PipeMessage {
  enum Kind { Data, End, Error } kind = End;
  std::string stream;                         // Data only: "stdout" or "stderr"
  std::string_view bytes;                     // Data only: 1 to kReadSize bytes of `buffer`
  std::shared_ptr<const std::string> buffer;  // Data only: what one read returned; keeps `bytes` alive
};

// A bounded channel with many senders and one receiver. A send waits while the channel is full and
// fails once the receiver is gone; the receiver sees the channel closed once every sender is gone
// and the queue is empty.
class PipeChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    bool send(PipeMessage message) const;  // false: the receiver is gone
    // Sends the messages in order, under one lock while there is room, waiting while the channel
    // is full. False once the receiver is gone (the rest are not sent).
    bool send_all(std::vector<PipeMessage>& messages) const;
    void reset();

   private:
    friend class PipeChannel;
    explicit Sender(std::shared_ptr<PipeChannel> channel);
    std::shared_ptr<PipeChannel> channel_;
  };

  class Receiver {
   public:
    enum Result { Received, TimedOut, Closed };
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    Result receive_for(std::chrono::milliseconds timeout, PipeMessage& out) const;
    // The same, taking every queued message at once; `out` must be empty.
    Result receive_all_for(std::chrono::milliseconds timeout, std::deque<PipeMessage>& out) const;

   private:
    friend class PipeChannel;
    explicit Receiver(std::shared_ptr<PipeChannel> channel) : channel_(std::move(channel)) {}
    // Under the lock: waits up to the time-out while nothing is queued and a sender is left.
    // Received when something is queued.
    Result wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) const;
    std::shared_ptr<PipeChannel> channel_;
  };

  // A new channel: its receiver and its first sender.
  static std::pair<Sender, Receiver> create(std::size_t bound = kReaderChannelBound);

  explicit PipeChannel(std::size_t bound) : bound_(bound) {}

 private:
  std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<PipeMessage> queue_;
  std::size_t senders_ = 0;
  std::size_t senders_waiting_ = 0;
  bool receiver_waiting_ = false;
  bool receiver_alive_ = true;
};

// Drains one pipe: Data messages per read (the read's bytes cut into messages of at most kReadSize, in
// order), End at end of file, Error then End on a failed read. A send that fails because the runner
// is gone ends the loop at once, without End. Closes the pipe end and drops the sender when it
// finishes.
void read_pipe_loop(platform::process::UniqueFd pipe, std::string stream, PipeChannel::Sender sender);

// Starts read_pipe_loop on a plain thread of the reader pool (pooled_thread.hpp); join() waits until
// the loop has returned and closed its pipe end. Throws std::system_error when no thread can be
// started.
PooledJob spawn_pipe_reader(platform::process::UniqueFd pipe, std::string stream, PipeChannel::Sender sender);

// The two output pipes of a run, read on the runner's own thread: one wait covers both pipes and a
// descriptor of the caller's (the one that tells of the child's end), so a run costs no hand-off
// between threads. Each read becomes the messages a reader thread would send (read_pipe_loop).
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
