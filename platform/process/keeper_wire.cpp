/*
 * Turns requests into length-prefixed bytes and back, and moves such bytes, with or without
 * descriptors, over unix sockets. Encoders leave four bytes in front, append the fields and fill
 * in the length last. Decoders are given the bytes after that length and must read the fields in
 * the order the encoder wrote them, so a change to one side needs the same change on the other.
 * The full-length send and receive helpers go on after short transfers and interrupted calls.
 */
#include "platform/process/keeper_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::platform::process {
namespace {

void put_u32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Sets the length in front once the rest is written.
std::string finish_request(std::string out) {
  // The length does not count its own four bytes: a plain request is 8 bytes long and carries the
  // length 4.
  const auto size = static_cast<std::uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &size, 4);
  return out;
}

// A failed read clears `ok` and nothing sets it again, so a caller can read a row of fields and
// check once at the end. Values read after a failure mean nothing.
struct WireReader {
  std::string_view rest;
  bool ok = true;
  std::uint32_t u32() {
    std::uint32_t value = 0;
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, rest.data(), 4);
    rest.remove_prefix(4);
    return value;
  }
  std::string text() {
    const std::uint32_t size = u32();
    // The claimed size is held against the bytes that are there before anything is copied, so a
    // huge length fails without a huge allocation.
    if (!ok || rest.size() < size) {
      ok = false;
      return {};
    }
    std::string out(rest.substr(0, size));
    rest.remove_prefix(size);
    return out;
  }
  void texts(std::vector<std::string>& out) {
    const std::uint32_t count = u32();
    // The count is not used to reserve memory, and the loop stops at the first string that fails.
    // With a count of 1000 and two strings present, `out` gains those two and one empty string,
    // and `ok` is false.
    for (std::uint32_t i = 0; i < count && ok; ++i) out.push_back(text());
  }
};

}  // namespace

std::string encode_start_request(const SpawnRequest& request) {
  std::string out(4, '\0');
  put_u32(out, static_cast<std::uint32_t>(KeeperCommand::Start));
  put_text(out, request.program);
  put_text(out, request.working_dir);
  put_u32(out, static_cast<std::uint32_t>(request.arguments.size()));
  for (const auto& a : request.arguments) put_text(out, a);
  put_u32(out, static_cast<std::uint32_t>(request.environment.size()));
  for (const auto& e : request.environment) put_text(out, e);
  put_text(out, request.name);
  // Low half first, as the decoder expects: 5 GiB (0x140000000) goes out as 0x40000000, then 1.
  put_u32(out, static_cast<std::uint32_t>(request.address_space_limit));
  put_u32(out, static_cast<std::uint32_t>(request.address_space_limit >> 32));
  // The flag keeps "no confinement" apart from "nothing may be opened": an unset list is written
  // as 0, an empty one as 1 followed by a count of 0.
  put_u32(out, request.readable_only ? 1 : 0);
  if (request.readable_only) {
    put_u32(out, static_cast<std::uint32_t>(request.readable_only->size()));
    for (const auto& place : *request.readable_only) put_text(out, place);
  }
  return finish_request(std::move(out));
}

std::string encode_plain_request(KeeperCommand command) {
  std::string out(4, '\0');
  put_u32(out, static_cast<std::uint32_t>(command));
  return finish_request(std::move(out));
}

std::string encode_baseline_request(const RunAttributes& baseline) {
  // The command's request with the values after it, its length set once they are in.
  std::string out = encode_plain_request(KeeperCommand::Baseline);
  out.append(reinterpret_cast<const char*>(&baseline), sizeof baseline);
  // The plain request already carries the length 4, which must be replaced now that the values
  // follow the command.
  const auto size = static_cast<std::uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &size, 4);
  return out;
}

bool decode_baseline_request(std::string_view bytes, RunAttributes& baseline) {
  WireReader in{bytes};
  // The size must match exactly before the copy, so `baseline` is left untouched whenever this
  // returns false.
  if (static_cast<KeeperCommand>(in.u32()) != KeeperCommand::Baseline || !in.ok ||
      in.rest.size() != sizeof baseline)
    return false;
  std::memcpy(&baseline, in.rest.data(), sizeof baseline);
  return true;
}

bool decode_request(std::string_view bytes, KeeperCommand& command, SpawnRequest& request) {
  WireReader in{bytes};
  command = static_cast<KeeperCommand>(in.u32());
  if (!in.ok) return false;
  switch (command) {
    case KeeperCommand::Start:
      request.program = in.text();
      request.working_dir = in.text();
      in.texts(request.arguments);
      in.texts(request.environment);
      request.name = in.text();
      request.address_space_limit = in.u32();
      // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
      request.address_space_limit |= std::uint64_t{in.u32()} << 32;
      // `emplace` sets the list even when its count is 0, so an empty list arrives as set.
      if (in.u32() != 0) in.texts(request.readable_only.emplace());
      break;
    case KeeperCommand::EndLeftovers:
    case KeeperCommand::NewHolder:
    case KeeperCommand::Retire:
      break;
    default:
      return false;
  }
  // Bytes left over make a request malformed too, also for commands without fields. After a false
  // return `request` may be partly filled.
  return in.ok && in.rest.empty();
}

bool send_all(int socket, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_with_fds(int socket, const void* data, std::size_t size, const int* fds, int count) {
  if (count <= 0) return send_all(socket, data, size);
  if (count > kMaxPassedFds) return false;
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)]{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The buffer length includes the padding after the descriptors, while `cmsg_len` below leaves it
  // out.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<std::size_t>(count));
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  // The descriptors went with the first bytes sent, so the rest goes out plainly; attaching them
  // again would deliver duplicates.
  return send_all(socket, static_cast<const char*>(data) + sent, size - sent);
}

bool recv_some_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got,
                        std::size_t& received) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < max) {
        fds[got++].reset(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // Checked only after the loop, so that descriptors which did arrive are already in `fds` or
  // closed, and none leaks.
  if ((message.msg_flags & MSG_CTRUNC) != 0) return false;
  received = static_cast<std::size_t>(n);
  return true;
}

bool recv_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got) {
  got = 0;
  for (std::size_t have = 0; have < size;) {
    std::size_t n = 0;
    // Asks only for what is still missing, so bytes of a following message stay in the socket.
    // `got` runs on across the pieces, and on failure it still counts the descriptors stored so
    // far.
    if (!recv_some_with_fds(socket, static_cast<char*>(data) + have, size - have, fds, max, got, n))
      return false;
    have += n;
  }
  return true;
}

bool read_all(int socket, void* data, std::size_t size) {
  int none = 0;
  // With room for none, descriptors that arrive are closed and the null array is never indexed.
  return recv_with_fds(socket, data, size, nullptr, 0, none);
}

bool take_claim(int claim) {
  std::uint64_t value = 0;
  ssize_t n;
  do {
    // Reading an eventfd takes its value and leaves 0 in one step, so two readers cannot both get
    // the 1.
    n = ::read(claim, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value);
}

bool peer_closed(int socket) {
  // `poll` skips negative descriptors and would report no event, which would look like an open
  // peer.
  if (socket < 0) return true;
  pollfd pfd{socket, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // The zero timeout makes this a look without waiting: 0 means no hangup or error so far. Unread
  // data is not asked about, so it neither hides a closed peer nor counts as one.
  return rc != 0 && (rc < 0 || (pfd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0);
}

}  // namespace kovra::platform::process
