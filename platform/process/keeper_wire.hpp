// What the application and its run keeper (keeper.hpp) say to each other, and what a run's holder
// says to the application, over unix sockets. Both ends are built from this tree (the keeper is a
// program of its own, embedded in the process layer), so numbers travel in native byte order.
//
// A request to the keeper is a 4-byte length, then a 4-byte KeeperCommand and the command's fields:
// strings as a 4-byte length and their bytes. The keeper's first request is Baseline: the values every
// run must start with (run_attributes.hpp). The application never sends a start to the keeper: it
// asks it for a new holder (NewHolder), with the holder's end of a new status socket, and sends the
// start on that socket itself, as to any holder. The keeper first writes a HolderNote on the status
// socket, the holder's pid with a pidfd of it attached, and only then hands the socket to a waiting
// holder, so the note is in the application's hands before the holder can answer; a keeper that
// cannot give a holder says why in the note instead. EndLeftovers gets a KeeperReply; NewHolder and
// Retire get none.
//
// On its status socket a holder answers kHolderFree once it is free (new, or its last run released
// and nothing of it left), and only then reads the start, so a start sent at once waits on the socket
// meanwhile. A start carries four descriptors: the run's standard input, output and error, and its
// claim, an eventfd that holds 1, which the holder reads right before it starts the program.
// Whichever of the two reads it first has it: an application that stops waiting for a holder's answer
// reads the claim itself, and once it has, the holder can never start that request, whenever it goes
// on; a holder that finds the claim taken starts nothing. The holder then sends a StartReport and, once
// the program has ended, an ExitReport. The status socket outlives its run: once the application has
// released the run with kReleaseRun, it may send its next start to that holder on it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/fd.hpp"
#include "platform/process/run_attributes.hpp"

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
  // The most address space the program (and what it starts) may map, in bytes; 0 leaves the
  // application's own limit. A program that needs more fails its allocations and ends.
  std::uint64_t address_space_limit = 0;
  // When set, the only files the program (and what it starts) may open: those beneath these files
  // and folders, for reading and running (file_confinement.hpp); no other path, and no path for
  // writing. An empty list leaves it nothing to open. The start fails with EOPNOTSUPP on a kernel
  // that cannot confine (file_confinement_available), and with the errno of a place it cannot open.
  std::optional<std::vector<std::string>> readable_only;
};

enum class KeeperCommand : std::uint32_t {
  // Start a run's program (sent to a holder, on its status socket, never to the keeper).
  Start = 1,
  // End every process below the keeper that belongs to no live holder: what is left of runs whose
  // holders ended, killed from outside or given up on. Reply once none is left (error 0), or
  // ETIMEDOUT when some would not end in time (kLeftoverDeadline).
  EndLeftovers = 2,
  // Hand the status socket that comes with it to a waiting holder (from the keeper to the holder too).
  NewHolder = 3,
  // The values every run must start with: a RunAttributes after the command. The keeper's first request.
  Baseline = 4,
  // Fork no more holders, end the waiting ones, and end once no holder of a run is left.
  Retire = 5,
};

// How long the keeper goes on ending leftovers (processes stuck in the kernel may take a while).
inline constexpr auto kLeftoverDeadline = std::chrono::seconds(5);

struct KeeperReply {
  std::int32_t error = 0;  // errno of the failure, 0 on success
  std::int32_t pid = 0;
};

// What a holder sends on the status socket after a start: the program's pid and its own, or the errno
// of the step that failed to start it.
struct StartReport {
  std::int32_t error = 0;
  std::int32_t pid = 0;
  std::int32_t holder = 0;
};

// What the keeper sends first on the status socket of a holder it hands out (a pidfd of the holder
// comes with it), or, with `error` set and no holder, why it hands out none.
struct HolderNote {
  std::int32_t error = 0;  // 0, an errno, or kKeeperChanged
  std::int32_t holder = 0;
};

// The error of a HolderNote by which the keeper says that its own values are no longer the baseline:
// it would fork holders that pass the change on, so it hands out none.
inline constexpr std::int32_t kKeeperChanged = -2;

// The error of a StartReport by which a holder says that it started nothing, for reasons of its own
// (its values are no longer the baseline, or the start's claim was taken back), and that it serves no
// more: the start may go to another holder.
inline constexpr std::int32_t kStartDeclined = -1;

// What the holder sends next, once the program has ended.
struct ExitReport {
  std::int32_t code = 0;          // the exit status, or 128 + the signal number
  std::int32_t nothing_left = 0;  // 1: when it ended, no other process of the run was alive
};

// The byte by which the application releases a run and keeps the status socket for its holder's next
// run; closing the socket releases the run and lets the holder go.
inline constexpr char kReleaseRun = 'r';
// The byte a holder sends on the status socket once it is free (new from the keeper, or a released run
// has left nothing behind, or a start failed), before it reads the application's next start on that
// socket, a start request with the standard input, output and error and the start's claim. A holder
// that ends first never read it.
inline constexpr char kHolderFree = 'f';

// The descriptor on which the keeper finds its control socket.
inline constexpr int kKeeperControlFd = 3;
// The largest request the keeper takes (a command with a long environment stays far below).
inline constexpr std::uint32_t kMaxKeeperRequest = 64u << 20;

// A whole start request, length first, to go out in one send.
std::string encode_start_request(const SpawnRequest& request);
// A request without fields.
std::string encode_plain_request(KeeperCommand command);
// The keeper's first request: the values every run must start with.
std::string encode_baseline_request(const RunAttributes& baseline);
// Reads a Baseline request (the bytes after its length); false for anything else.
bool decode_baseline_request(std::string_view bytes, RunAttributes& baseline);

// Reads the command of a request (the bytes after its length) and, for a start, the request's
// fields (not its descriptors). False for anything malformed, and for a Baseline (read on its own).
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
