#include "runtime/process/output.hpp"

#include "core/utf8.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::runtime::process {

using platform::process::UniqueFd;

namespace {

enum class ReadOutcome { Data, End, Failed, Interrupted };

// One read of the pipe. Data: `batch` holds the read's bytes as messages of at most kReadSize bytes
// that share one buffer.
ReadOutcome read_pipe_chunk(int pipe, const std::string& stream, std::shared_ptr<std::string>& buffer,
                            std::vector<PipeMessage>& batch) {
  if (!buffer) buffer = std::make_shared<std::string>();
  ssize_t n = 0;
  int error = 0;
  // Read straight into the buffer that travels: no copy between the pipe and the decoder.
  buffer->resize_and_overwrite(kPipeReadSize, [&](char* data, std::size_t size) {
    n = ::read(pipe, data, size);
    error = errno;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  });
  if (n < 0 && error == EINTR) return ReadOutcome::Interrupted;
  if (n == 0) return ReadOutcome::End;
  if (n < 0) return ReadOutcome::Failed;
  // A large read travels in its own buffer and the next read gets a new one. A small one is copied
  // out and the buffer is read into again, so that a slow stream never holds a whole read buffer
  // for each few bytes waiting to be handled.
  std::shared_ptr<const std::string> data;
  if (static_cast<std::size_t>(n) >= kPipeReadSize / 2) {
    data = std::move(buffer);
  } else {
    data = std::make_shared<const std::string>(*buffer);
  }
  const std::string_view bytes(*data);
  for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
    batch.push_back(PipeMessage{PipeMessage::Data, stream, bytes.substr(at, kReadSize), data});
  }
  return ReadOutcome::Data;
}

}  // namespace

RunOutputPipes::RunOutputPipes(UniqueFd stdout_read, UniqueFd stderr_read) {
  streams_[0].fd = std::move(stdout_read);
  streams_[0].name = "stdout";
  streams_[1].fd = std::move(stderr_read);
  streams_[1].name = "stderr";
  batch_.reserve(kPipeReadSize / kReadSize);
}

bool RunOutputPipes::wait_and_read(std::chrono::milliseconds timeout, int also, std::deque<PipeMessage>& out) {
  pollfd fds[3] = {{streams_[0].fd ? streams_[0].fd.get() : -1, POLLIN, 0},
                   {streams_[1].fd ? streams_[1].fd.get() : -1, POLLIN, 0},
                   {also, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  const std::size_t before = out.size();
  for (int i = 0; i < 2; ++i) {
    Stream& stream = streams_[i];
    // POLLHUP without POLLIN is the end of a pipe whose writers are gone: the read says so.
    if (!stream.fd || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ReadOutcome outcome;
    do {
      outcome = read_pipe_chunk(stream.fd.get(), stream.name, stream.buffer, batch_);
    } while (outcome == ReadOutcome::Interrupted);
    if (outcome == ReadOutcome::Failed) out.push_back(PipeMessage{PipeMessage::Error, {}, {}, {}});
    if (outcome != ReadOutcome::Data) {
      out.push_back(PipeMessage{PipeMessage::End, {}, {}, {}});
      stream.fd.reset();
      stream.buffer.reset();
      continue;
    }
    for (PipeMessage& message : batch_) out.push_back(std::move(message));
    batch_.clear();
  }
  return out.size() != before;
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
  std::string scratch;
  const std::string_view text = decode_output_view(decoder, bytes, final, scratch);
  return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

std::string_view decode_output_view(OutputDecoder& decoder, std::string_view bytes, bool final,
                                    std::string& scratch) {
  std::size_t checked = 0;  // leading bytes of the input known to be whole, valid characters
  if (decoder.pending.empty()) {
    checked = core::utf8_valid_prefix_length(bytes);
    if (checked == bytes.size()) return bytes;
  }
  std::string input = std::move(decoder.pending);
  decoder.pending.clear();
  input.append(bytes);
  std::string& text = scratch;
  text.clear();
  text.reserve(input.size());
  std::size_t i = checked;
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
