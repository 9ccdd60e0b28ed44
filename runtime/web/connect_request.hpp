// The request line of what the capture browser sends the loopback gateway, read the way the gateway
// decides on it: the line is the head's first line (up to the first LF, without a CR before it),
// split at runs of any Unicode white space, empty pieces dropped. A CONNECT of HTTP/1 with exactly
// three pieces names its target; everything else is described for the CONNECT_FORMAT audit line.
// Pure; the head must already be valid UTF-8.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime::web {

struct ConnectRequestLine {
  std::optional<std::string> target;  // the second piece of an accepted CONNECT line
  std::size_t parts = 0;              // the number of pieces
  std::string method;                 // "CONNECT", "GET", "HEAD", "POST", "PRI", else "OTHER"
  bool http1 = false;                 // at least three pieces and the third begins with "HTTP/1."
};

ConnectRequestLine read_connect_line(std::string_view head);

}  // namespace kovra::runtime::web
