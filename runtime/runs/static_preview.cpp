#include "runtime/runs/static_preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/process/surroundings.hpp"
#include "runtime/runs/static_site.hpp"

namespace kovra::runtime::runs {
namespace {

using process::RunResult;
using process::RunStatus;
using Clock = std::chrono::steady_clock;

constexpr auto kAcceptPause = std::chrono::milliseconds(25);
// What a refusal of the built-in server names as not started: the panel's button.
constexpr std::string_view kOpenWeb = "เปิดเว็บ";

std::string filled(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string system_error_text(int error) { return std::strerror(error); }

// The listener, bound to loopback only and non-blocking so the accept loop can see the stop flag.
std::expected<Socket, std::string> listen_on(std::uint16_t port) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string in_use = filled(kStaticPortInUse, std::to_string(port));
  if (!listener.valid()) return std::unexpected(in_use);
  // The server closes every connection first, which leaves the port in TIME_WAIT; without this the
  // next Run of the same project could not listen for a minute. Another live listener still refuses.
  const int yes = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return std::unexpected(in_use);
  }
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(system_error_text(errno));
  return listener;
}

// Serves one connection after another until the stop flag is seen.
std::expected<void, std::string> accept_until_stopped(const ProjectSpace& project, const Socket& listener,
                                                      std::uint16_t port, process::StopFlag& stop) {
  while (!stop.load()) {
    Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) {
      serve_static_site(project, std::move(connection), port);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      std::this_thread::sleep_for(kAcceptPause);
    } else if (error != EINTR && error != ECONNABORTED) {
      // A client that gave up before its connection was taken is no fault of the server.
      return std::unexpected(system_error_text(error));
    }
  }
  return {};
}

RunResult stopped_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return RunResult{RunStatus::Stopped, std::nullopt, static_cast<std::uint64_t>(elapsed.count()), 0, 0, 0};
}

}  // namespace

std::expected<RunResult, std::string> run_static_preview(const process::RunCommand& request,
                                                         process::StopFlag& stop,
                                                         const process::RunSink& sink) {
  const auto start = Clock::now();
  // The site's files are the project's own, but the rule for where a step may start is one for
  // every kind of step.
  auto refused = process::steps_refused_where_it_lies(request.working_dir, kOpenWeb, stop);
  if (!refused) return stopped_since(start);
  if (*refused) return std::unexpected(std::move(**refused));
  auto project = open_project_root(request.working_dir);
  if (!project) return std::unexpected(project.error());
  if (project->id != request.project_id) return std::unexpected(std::string(kStaticIdentityChanged));
  if (auto index = preview_file(*project, project->id, "index.html"); !index)
    return std::unexpected(index.error());
  const std::uint16_t port = static_site_port(request.project_id);
  auto listener = listen_on(port);
  if (!listener) return std::unexpected(listener.error());

  const std::string url = static_site_url(port);
  if (sink("listener", url) || sink("stdout", filled(kStaticOpenLine, url))) stop.store(true);
  auto served = accept_until_stopped(*project, *listener, port, stop);
  *listener = Socket();
  if (!served) return std::unexpected(served.error());
  sink("listener", "");
  return stopped_since(start);
}

}  // namespace kovra::runtime::runs
