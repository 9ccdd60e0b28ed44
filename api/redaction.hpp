// Keeps the request's keys from coming back out: in every text and member name of a JSON answer and
// in streamed text, where a key may arrive split across pieces and must not leak even in part. A key
// is found as written, URL-encoded (any of its bytes as %XX) and base64-encoded at any alignment.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/keys.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace kovra::api {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

// Every occurrence of a non-empty secret, left to right without overlaps, becomes the marker.
std::string replace_secret(std::string_view text, std::string_view secret);

// Replaces the Kovra key, then the provider key, in every JSON string and member name at any depth.
// Numbers, booleans and null stay as they are.
void redact_secrets(core::Json& value, std::string_view kovra_key, std::string_view provider_key);
void redact_secrets(core::Json& value, const RequestKeys& keys);

// One per stream, bound to the stream's keys: their spellings are worked out once, when the stream
// begins, not for every piece. Holds back the shortest tail that might still grow into a secret.
class StreamRedactor {
 public:
  StreamRedactor(std::string_view kovra_key, std::string_view provider_key);
  explicit StreamRedactor(const RequestKeys& keys);
  StreamRedactor(StreamRedactor&&) noexcept;
  StreamRedactor& operator=(StreamRedactor&&) noexcept;
  ~StreamRedactor();  // the held tail may be the start of a key

  // The text that may be handed on now (possibly empty); always ends on a character boundary.
  std::string push(std::string_view piece);

  // At the successful end of a stream: nothing when no tail is held; else the held tail, with the
  // marker in place of its part that begins a key as written or escaped (at least one whole key byte).
  // A tail held only as a possible start of a base64 run or of a %XX escape is handed on unchanged.
  std::optional<std::string> finish();

  struct Keys;  // every spelling of both keys

 private:
  std::unique_ptr<const Keys> keys_;
  std::string held_;
  std::size_t key_start_ = std::string::npos;  // where in held_ the written or escaped key begins
};

}  // namespace kovra::api
