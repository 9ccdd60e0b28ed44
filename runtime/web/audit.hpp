// Audit lines of the web features: one compact JSON object a line, members in ascending byte order,
// written whole to the standard error stream while the stream is held, so that lines of
// different tasks never interleave. The lines name what was refused or passed, never a query, a
// page address, a key or a result text; a tunnel's line names the host and port it leads to.
//
// Writers take an `AuditSink`; the default writes to standard error, tests collect the lines.
#pragma once
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace kovra::runtime::web {

// Receives one whole line (without its line feed).
using AuditSink = std::function<void(std::string_view line)>;

// Writes the line and a line feed to standard error with a single write, under a process-wide lock.
void write_stderr_audit_line(std::string_view line);

inline AuditSink stderr_audit_sink() { return &write_stderr_audit_line; }

// The object's compact text, members sorted, handed to the sink.
void audit(const AuditSink& sink, const core::Json& object);

}  // namespace kovra::runtime::web
