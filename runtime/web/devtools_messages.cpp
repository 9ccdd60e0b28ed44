/*
 * Turns DevTools JSON into typed records, or into one Malformed value that carries no reason. A
 * message first goes through read_message, which settles whether it is a reply or an event and
 * guarantees that result and params are objects; the caller then hands one of those to the reader
 * for that command or event. The readers share a few small accessors that look up a member and
 * check its type before converting it. Nothing is kept between calls, and the records own copies
 * of their texts.
 */
#include "runtime/web/devtools_messages.hpp"

#include <limits>
#include <utility>

namespace kovra::runtime::web::devtools {
namespace {

using Json = core::Json;

std::unexpected<Malformed> malformed() { return std::unexpected(Malformed{}); }

// The member `key` of an object, or nullptr when absent (or when `object` is no object).
const Json* member(const Json& object, const char* key) {
  // The pointer refers into the caller's value, so it must not outlive that value. The check up
  // front lets list entries such as 5 or "x" pass through here and end as a missing member.
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Success means a non-null pointer to an object, so callers write **value: one star for the
// expected, one for the pointer. It borrows from the argument.
Read<const Json*> object_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_object()) return malformed();
  return value;
}

Read<std::string> text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return malformed();
  return value->get<std::string>();
}

// An optional text: absent gives the empty text, another type is malformed.
Read<std::string> text_or_empty(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return malformed();
  return value->get<std::string>();
}

// An integer of the int range; a float (1e300 among them) or a larger integer is malformed.
Read<int> small_integer(const Json& value) {
  constexpr auto low = std::numeric_limits<int>::min();
  constexpr auto high = std::numeric_limits<int>::max();
  // Unsigned values come first because is_number_integer also holds for them, and a huge one read
  // as int64 could turn negative. With this order 4294967496 is compared as it stands and refused,
  // where a bare cast to int would give 200.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(high)) return malformed();
    return static_cast<int>(n);
  }
  // Reached by negative numbers, or others stored as signed. Floats match neither branch, so 200.0
  // is refused although its value is whole.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < low || n > high) return malformed();
    return static_cast<int>(n);
  }
  return malformed();
}

// The fallback covers absence alone: a member that is present as null or as a number is malformed.
Read<bool> boolean_or(const Json& object, const char* key, bool fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) return malformed();
  return value->get<bool>();
}

// Request headers: an object of texts.
Read<std::vector<Header>> header_object(const Json& headers) {
  if (!headers.is_object()) return malformed();
  std::vector<Header> out;
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return malformed();
    out.push_back(Header{name, value.get<std::string>()});
  }
  return out;
}

// Response headers: a list of {"name", "value"} texts.
Read<std::vector<Header>> header_list(const Json& headers) {
  if (!headers.is_array()) return malformed();
  std::vector<Header> out;
  for (const Json& entry : headers) {
    auto name = text(entry, "name");
    auto value = text(entry, "value");
    // One bad entry refuses the whole list, so a caller never sees headers with some silently
    // missing.
    if (!name || !value) return malformed();
    out.push_back(Header{std::move(*name), std::move(*value)});
  }
  return out;
}

}  // namespace

Read<Message> read_message(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed || !parsed->is_object()) return malformed();
  const Json& object = *parsed;
  Message message;
  // Read ahead of the split into replies and events, since either may belong to a session.
  auto session = text_or_empty(object, "sessionId");
  if (!session) return malformed();
  message.session = std::move(*session);
  // The presence of "id" decides: a message with both "id" and "method" is read as a reply, its
  // method left empty.
  if (const Json* id = member(object, "id"); id != nullptr) {
    auto number = small_integer(*id);
    if (!number) return malformed();
    message.id = *number;
    // Presence is what counts; the error's code and text are not read. Such a reply normally has
    // no result, which then stays the empty object.
    message.error = member(object, "error") != nullptr;
    if (const Json* result = member(object, "result"); result != nullptr) {
      if (!result->is_object()) return malformed();
      message.result = *result;
    }
    return message;
  }
  // Without an id the method is required, so {} is malformed.
  auto method = text(object, "method");
  if (!method) return malformed();
  message.method = std::move(*method);
  if (const Json* params = member(object, "params"); params != nullptr) {
    if (!params->is_object()) return malformed();
    message.params = *params;
  }
  return message;
}

// An absent type or loaderId gives an empty text, while one of another type, such as "type": 5,
// refuses the event.
Read<RequestSent> read_request_sent(const Json& params) {
  auto id = text(params, "requestId");
  auto type = text_or_empty(params, "type");
  auto loader = text_or_empty(params, "loaderId");
  if (!id || !type || !loader) return malformed();
  return RequestSent{std::move(*id), std::move(*type), std::move(*loader)};
}

Read<std::string> read_loading_ended(const Json& params) { return text(params, "requestId"); }

Read<FrameNavigated> read_frame_navigated(const Json& params) {
  auto frame = object_member(params, "frame");
  if (!frame) return malformed();
  auto id = text(**frame, "id");
  auto loader = text(**frame, "loaderId");
  if (!id || !loader) return malformed();
  return FrameNavigated{std::move(*id), std::move(*loader)};
}

// The frame may be missing, but type, response and status may not: there is no status value that
// could stand for "unknown" here.
Read<ResponseReceived> read_response_received(const Json& params) {
  auto type = text(params, "type");
  auto frame = text_or_empty(params, "frameId");
  auto response = object_member(params, "response");
  if (!type || !frame || !response) return malformed();
  const Json* status = member(**response, "status");
  if (status == nullptr) return malformed();
  auto number = small_integer(*status);
  if (!number) return malformed();
  return ResponseReceived{std::move(*type), std::move(*frame), *number};
}

Read<PausedRequest> read_request_paused(const Json& params) {
  PausedRequest paused;
  auto id = text(params, "requestId");
  auto network = text_or_empty(params, "networkId");
  auto request = object_member(params, "request");
  auto type = text(params, "resourceType");
  auto frame = text(params, "frameId");
  // The outer members are settled before request is dereferenced below; dereferencing an expected
  // that holds an error is undefined behaviour.
  if (!id || !network || !request || !type || !frame) return malformed();
  auto method = text(**request, "method");
  auto url = text(**request, "url");
  const Json* headers = member(**request, "headers");
  if (!method || !url || headers == nullptr) return malformed();
  auto request_headers = header_object(*headers);
  if (!request_headers) return malformed();
  paused.request_id = std::move(*id);
  paused.network_id = std::move(*network);
  paused.method = std::move(*method);
  paused.url = std::move(*url);
  paused.request_headers = std::move(*request_headers);
  paused.resource_type = std::move(*type);
  paused.frame_id = std::move(*frame);
  // The next three members are independent and may all be absent. Their absence leaves
  // response_status empty and response_error false, which is how response_stage() recognises the
  // request stage.
  if (const Json* status = member(params, "responseStatusCode"); status != nullptr) {
    auto number = small_integer(*status);
    if (!number) return malformed();
    paused.response_status = *number;
  }
  // The reason must be a text, but what it says is dropped; the flag alone marks the response
  // stage when there is no status.
  if (const Json* error = member(params, "responseErrorReason"); error != nullptr) {
    if (!error->is_string()) return malformed();
    paused.response_error = true;
  }
  if (const Json* headers_list = member(params, "responseHeaders"); headers_list != nullptr) {
    auto list = header_list(*headers_list);
    if (!list) return malformed();
    paused.response_headers = std::move(*list);
  }
  return paused;
}

Read<std::string> read_auth_required(const Json& params) { return text(params, "requestId"); }

Read<AttachedTarget> read_attached_target(const Json& params) {
  auto session = text(params, "sessionId");
  auto info = object_member(params, "targetInfo");
  // Absent means the target is not waiting.
  auto waiting = boolean_or(params, "waitingForDebugger", false);
  if (!session || !info || !waiting) return malformed();
  auto target = text(**info, "targetId");
  auto type = text(**info, "type");
  if (!target || !type) return malformed();
  return AttachedTarget{std::move(*session), std::move(*target), std::move(*type), *waiting};
}

// An empty targetInfos gives an empty vector, not an error; one entry without its id or type
// refuses the list.
Read<std::vector<TargetInfo>> read_targets(const Json& result) {
  const Json* infos = member(result, "targetInfos");
  if (infos == nullptr || !infos->is_array()) return malformed();
  std::vector<TargetInfo> out;
  for (const Json& info : *infos) {
    auto target = text(info, "targetId");
    auto type = text(info, "type");
    if (!target || !type) return malformed();
    out.push_back(TargetInfo{std::move(*target), std::move(*type)});
  }
  return out;
}

Read<std::string> read_session_id(const Json& result) { return text(result, "sessionId"); }

// Follows frameTree, then frame, then id; a missing step at either level is malformed.
Read<std::string> read_main_frame_id(const Json& result) {
  auto tree = object_member(result, "frameTree");
  if (!tree) return malformed();
  auto frame = object_member(**tree, "frame");
  if (!frame) return malformed();
  return text(**frame, "id");
}

// Three outcomes to keep apart: malformed for an errorText that is no text, an empty optional when
// there is none, and the text itself when navigation reported an error.
Read<std::optional<std::string>> read_navigation_error(const Json& result) {
  const Json* error = member(result, "errorText");
  if (error == nullptr) return std::optional<std::string>();
  if (!error->is_string()) return malformed();
  return std::optional<std::string>(error->get<std::string>());
}

// The "result" looked up here is a member inside the reply's own result. It is required even when
// the expression threw. A missing value leaves the JSON null, so undefined and null look the same
// to the caller.
Read<Evaluation> read_evaluation(const Json& result) {
  auto remote = object_member(result, "result");
  if (!remote) return malformed();
  Evaluation evaluation;
  evaluation.threw = member(result, "exceptionDetails") != nullptr;
  if (const Json* value = member(**remote, "value"); value != nullptr) evaluation.value = *value;
  return evaluation;
}

Read<std::string> read_stream_handle(const Json& result) { return text(result, "stream"); }

// The data is passed on as received, still encoded when base64 is true. The eof flag has no
// default, because a guess would either cut the body short or keep the caller reading.
Read<BodyPiece> read_body_piece(const Json& result) {
  auto data = text(result, "data");
  auto base64 = boolean_or(result, "base64Encoded", false);
  const Json* eof = member(result, "eof");
  if (!data || !base64 || eof == nullptr || !eof->is_boolean()) return malformed();
  return BodyPiece{std::move(*data), *base64, eof->get<bool>()};
}

Read<std::string> read_screenshot(const Json& result) { return text(result, "data"); }

}  // namespace kovra::runtime::web::devtools
