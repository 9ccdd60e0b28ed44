// The built-in static site server: a plain static web project is served by the application itself
// on 127.0.0.1, at a port derived from the project id, instead of by a child program. Each accepted
// connection gets at most one HTTP/1.1 answer (GET or HEAD, exact Host check) and is closed. Only
// project files of a known type are served, read through the checked project reader (no link, no
// "..", no dot part, nothing under "dist", "target", "vendor" or "node_modules", nothing outside the
// root), at most 2,097,152 bytes each.
//
// Blocking; the accept loop's thread serves one connection after another. A slow or silent client
// is dropped after 250 ms per receive, a stalled reader after 2 s per send.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runs/loopback_socket.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

inline constexpr std::size_t kStaticHeadBytes = 8'192;
inline constexpr std::size_t kStaticReceiveBytes = 1'024;
inline constexpr int kStaticReadTimeoutMs = 250;
inline constexpr int kStaticWriteTimeoutMs = 2'000;
inline constexpr std::size_t kStaticFileMaxBytes = 2'097'152;

// The content type served for a path, by its extension (ASCII case ignored); none for any other.
std::optional<std::string_view> static_content_type(std::string_view path);

// True when a "/"-separated path may not be served: an empty, "..", dot-led, "dist", "target",
// "vendor" or "node_modules" part.
bool has_forbidden_static_part(std::string_view path);

// 20000 + (the first two bytes of SHA-256(project id) as a big-endian number) mod 20000.
std::uint16_t static_site_port(std::string_view project_id);

// "http://127.0.0.1:<port>/".
std::string static_site_url(std::uint16_t port);

// What a request head is answered with: its status, the project path to read for a 200, and whether
// only the head is sent (HEAD).
struct StaticRoute {
  int status = 404;
  std::string path;
  bool head_only = false;
};
StaticRoute route_static_request(std::string_view head, std::uint16_t port);

// Answers the one request of an accepted connection and closes it. Every problem only ends it.
void serve_static_site(const ProjectSpace& project, Socket connection, std::uint16_t port);

}  // namespace kovra::runtime::runs
