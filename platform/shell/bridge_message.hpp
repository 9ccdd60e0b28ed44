// How the shell reads one message of the page's transport. The transport (in the page's main frame
// only) sends [token, "c", id, command, argsText] for a call and [token, "r", receipt, heard] for
// the receipt of an event; a message without the window's token comes from somewhere else (a frame
// of the page, a script that found the handler) and is dropped unread. Every call whose id can be
// read gets exactly one answer: the decoded call, or a refusal with a text saying why it did not
// run (too large, nested too deep, a lone surrogate, not JSON).
//
// Lone surrogates: the bridge carries well-formed Unicode only, and refuses rather than alters. A
// call whose arguments hold a lone UTF-16 surrogate (which JSON.stringify writes as "\ud800") is
// refused with a text that says so; a reply whose value holds bytes that are not UTF-8 (the only
// way a lone surrogate can appear in native text) fails the call with reply_not_utf8_text. Events
// and channel messages, which have no call to fail, carry U+FFFD in place of such bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace kovra::platform::shell {

// The largest argument text of one call: the largest real call (four attachments sent as byte
// arrays) needs about 12 MB.
inline constexpr std::size_t kMaxCallBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxArgsDepth = 256;

// A call as the transport sent it, before its arguments are read.
struct RawCall {
  std::uint64_t id = 0;
  std::string command;
  std::string args_text;
};

struct DecodedCall {
  std::uint64_t id = 0;
  std::string command;
  core::Json args;  // always an object
};

struct RefusedCall {
  std::uint64_t id = 0;
  std::string command;
  std::string text;  // the rejection the page receives
};

// Reads the arguments of a call: the call, or its refusal.
std::variant<DecodedCall, RefusedCall> decode_call(RawCall raw, std::size_t max_bytes = kMaxCallBytes);

// A call id as the page's number: a whole number from 1 to 2^53 - 1, else nothing.
bool valid_call_id(double id);

// True when the JSON text holds an escaped UTF-16 surrogate without its partner.
bool has_lone_surrogate_escape(std::string_view json_text);

std::string too_large_text(std::string_view command, std::size_t max_bytes = kMaxCallBytes);
std::string too_deep_text(std::string_view command);
std::string lone_surrogate_text(std::string_view command);
std::string unreadable_args_text(std::string_view command);
std::string args_not_object_text(std::string_view command);
std::string reply_not_utf8_text(std::string_view command, std::string_view why);

}  // namespace kovra::platform::shell
