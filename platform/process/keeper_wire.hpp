// What the application and its run keeper (keeper.hpp) say to each other, and what a run's holder
// says to the application, over unix sockets. Both ends are built from this tree (the keeper is a
// program of its own, embedded in the process layer), so numbers travel in native byte order.
//
// A request to the keeper is a 4-byte length, then a 4-byte KeeperCommand and the command's fields:
// strings as a 4-byte length and their bytes. A start request carries four descriptors with its first
// bytes: the run's standard input, output and error, and the holder's end of the run's status socket,
// which the application made and keeps the other end of. A start gets no answer from the keeper: the
// run's holder reports on the status socket (StartReport), so the application waits for one process
// instead of two. Every other request gets a KeeperReply. The status socket outlives its run: once
// the application has released the run with kReleaseRun, it may send its next start straight to that
// holder on it, and the keeper is not on that start's way at all. The holder answers kHolderFree
// once the released run has left nothing behind and only then reads the start, so a start sent at
// once waits on the socket meanwhile. Such a start carries four descriptors too: the standard three
// and its claim, an eventfd that holds 1, which the holder reads right before it starts the program.
// Whichever of the two reads it first has it: an application that stops waiting for a holder's
// answer reads the claim itself, and once it has, the holder can never start that request, whenever
// it goes on; a holder that finds the claim taken starts nothing.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {

struct SpawnRequest {
  std::string program;                 // absolute path; never searched for on PATH
  std::vector<std::string> arguments;  // argv after argv[0]
  std::string working_dir;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // argv[0]: the name the program is started as, when that is not its path (a program found through
  // a link runs as the link's path, since multi-call programs decide what to be from their name).
  std::string name;
};

enum class KeeperCommand : std::uint32_t {
  // Start a run: a holder of its own, which starts the program and reports on the status socket.
  Start = 1,
  // End every process below the keeper that belongs to no live holder: what is left of runs whose
  // holders ended, killed from outside or given up on. Reply once none is left (error 0), or
  // ETIMEDOUT when some would not end in time.
  EndLeftovers = 2,
};

struct KeeperReply {
  std::int32_t error = 0;  // errno of the failure, 0 on success
  std::int32_t pid = 0;
};

// What the run's holder sends first on the status socket: the program's pid and its own, or the
// errno of the step that failed to start it (the keeper sends that itself when no holder could be
// made).
struct StartReport {
  std::int32_t error = 0;
  std::int32_t pid = 0;
  std::int32_t holder = 0;
};

// The error of a StartReport by which a holder says that it started nothing, for reasons of its own
// (its attributes are no longer the keeper's, or the start's claim was taken back), and that it
// serves no more: the start may go to another holder.
inline constexpr std::int32_t kStartDeclined = -1;

// What the holder sends next, once the program has ended.
struct ExitReport {
  std::int32_t code = 0;          // the exit status, or 128 + the signal number
  std::int32_t nothing_left = 0;  // 1: when it ended, no other process of the run was alive
};

// The byte by which the application releases a run and keeps the status socket for its holder's next
// run; closing the socket releases the run and lets the holder go.
inline constexpr char kReleaseRun = 'r';
// The byte a holder sends on the status socket once a released run has left nothing behind (or a
// start failed), before it reads the application's next start on that socket, a start request with
// the standard input, output and error and the start's claim. A holder that ends first never read it.
inline constexpr char kHolderFree = 'f';

// The descriptor on which the keeper finds its control socket.
inline constexpr int kKeeperControlFd = 3;
// The largest request the keeper takes (a command with a long environment stays far below).
inline constexpr std::uint32_t kMaxKeeperRequest = 64u << 20;

// A whole start request, length first, to go out in one send.
std::string encode_start_request(const SpawnRequest& request);
// A request without fields.
std::string encode_plain_request(KeeperCommand command);

// Reads the command of a request (the bytes after its length) and, for a start, the request's
// fields (not its descriptors). False for anything malformed.
bool decode_request(std::string_view bytes, KeeperCommand& command, SpawnRequest& request);

// Sends all bytes; false on an error or a closed peer (never raises SIGPIPE).
bool send_all(int socket, const void* data, std::size_t size);

// The most descriptors one message carries.
inline constexpr int kMaxPassedFds = 4;

// Sends all bytes, with up to kMaxPassedFds descriptors attached to the first of them.
bool send_with_fds(int socket, const void* data, std::size_t size, const int* fds, int count);

// One receive of up to `size` bytes, `received` of them; descriptors that arrive with them are added
// to `fds` after the `got` already there (close-on-exec), extra ones are closed. False on end of
// stream, an error or descriptors cut off.
bool recv_some_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got,
                        std::size_t& received);

// Reads exactly `size` bytes, with the descriptors that arrive with them (recv_some_with_fds).
bool recv_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got);

// Reads exactly `size` bytes.
bool read_all(int socket, void* data, std::size_t size);

// Reads a start's claim (above). True for the one reader that gets it, the application taking it back
// or the holder taking it to start; false for the other, and when the claim cannot be read.
bool take_claim(int claim);

// True once the other end of a connected socket is closed (or the socket cannot be looked at): for a
// status socket, once its holder has ended.
bool peer_closed(int socket);

}  // namespace kovra::platform::process
