#include "runtime/process/output.hpp"

#include "core/utf8.hpp"

#include <unistd.h>

#include <cerrno>

namespace kovra::runtime::process {

using platform::process::UniqueFd;

PipeChannel::Sender::Sender(std::shared_ptr<PipeChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

PipeChannel::Sender::Sender(const Sender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

PipeChannel::Sender& PipeChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PipeChannel::Sender::~Sender() { reset(); }

void PipeChannel::Sender::reset() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->not_empty_.notify_all();
  channel_.reset();
}

bool PipeChannel::Sender::send(PipeMessage message) const {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex_);
  if (channel_->receiver_alive_ && channel_->queue_.size() >= channel_->bound_) {
    ++channel_->senders_waiting_;
    channel_->not_full_.wait(
        lock, [&] { return !channel_->receiver_alive_ || channel_->queue_.size() < channel_->bound_; });
    --channel_->senders_waiting_;
  }
  if (!channel_->receiver_alive_) return false;
  channel_->queue_.push_back(std::move(message));
  // Wake the receiver only when it sleeps: a busy stream then costs no system call per chunk.
  const bool wake = channel_->receiver_waiting_;
  lock.unlock();
  if (wake) channel_->not_empty_.notify_one();
  return true;
}

PipeChannel::Receiver::~Receiver() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->receiver_alive_ = false;
    channel_->queue_.clear();
  }
  channel_->not_full_.notify_all();
}

PipeChannel::Receiver::Result PipeChannel::Receiver::receive_for(std::chrono::milliseconds timeout,
                                                                 PipeMessage& out) const {
  std::unique_lock lock(channel_->mutex_);
  if (channel_->queue_.empty() && channel_->senders_ != 0) {
    channel_->receiver_waiting_ = true;
    channel_->not_empty_.wait_for(lock, timeout,
                                  [&] { return !channel_->queue_.empty() || channel_->senders_ == 0; });
    channel_->receiver_waiting_ = false;
  }
  if (channel_->queue_.empty()) return channel_->senders_ == 0 ? Closed : TimedOut;
  out = std::move(channel_->queue_.front());
  channel_->queue_.pop_front();
  const bool wake = channel_->senders_waiting_ > 0;
  lock.unlock();
  if (wake) channel_->not_full_.notify_one();
  return Received;
}

std::pair<PipeChannel::Sender, PipeChannel::Receiver> PipeChannel::create(std::size_t bound) {
  auto channel = std::make_shared<PipeChannel>(bound);
  Sender sender(channel);
  return {std::move(sender), Receiver(std::move(channel))};
}

void read_pipe_loop(UniqueFd pipe, std::string stream, PipeChannel::Sender sender) {
  char buffer[kReadSize];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      sender.send(PipeMessage{PipeMessage::End, {}, {}});
      return;
    }
    if (n < 0) {
      if (sender.send(PipeMessage{PipeMessage::Error, {}, {}}))
        sender.send(PipeMessage{PipeMessage::End, {}, {}});
      return;
    }
    if (!sender.send(
            PipeMessage{PipeMessage::Data, stream, std::string(buffer, static_cast<std::size_t>(n))})) {
      return;
    }
  }
}

std::thread spawn_pipe_reader(UniqueFd pipe, std::string stream, PipeChannel::Sender sender) {
  return std::thread(read_pipe_loop, std::move(pipe), std::move(stream), std::move(sender));
}

namespace {

// Length of the sequence that starts at bytes[i] when it is valid and complete (> 0); otherwise
// -k where k is the length of its maximal subpart, with *incomplete set when the subpart runs to the
// end of the bytes (more bytes could still complete it).
int scan_sequence(std::string_view bytes, std::size_t i, bool* incomplete) {
  *incomplete = false;
  if (const std::size_t length = core::utf8_sequence_length(bytes, i); length > 0)
    return static_cast<int>(length);
  return -static_cast<int>(core::utf8_invalid_prefix_length(bytes, i, incomplete));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_output_chunk(OutputDecoder& decoder, std::string_view bytes, bool final) {
  if (decoder.pending.empty()) {
    // The usual case: a chunk of whole, valid characters is its own text.
    std::size_t i = 0;
    bool incomplete = false;
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      int n = scan_sequence(bytes, i, &incomplete);
      if (n < 0) break;
      i += static_cast<std::size_t>(n);
    }
    if (i == bytes.size()) return std::string(bytes);
  }
  std::string input = std::move(decoder.pending);
  decoder.pending.clear();
  input.append(bytes);
  std::string text;
  text.reserve(input.size());
  std::size_t i = 0;
  std::size_t valid_start = 0;
  while (i < input.size()) {
    bool incomplete = false;
    int n = scan_sequence(input, i, &incomplete);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    text.append(input, valid_start, i - valid_start);
    if (incomplete && !final) {
      decoder.pending.assign(input, i, std::string::npos);
      return text;
    }
    text.append(kReplacement);
    ++decoder.replacements;
    i += static_cast<std::size_t>(-n);
    valid_start = i;
  }
  text.append(input, valid_start, std::string::npos);
  return text;
}

}  // namespace kovra::runtime::process
