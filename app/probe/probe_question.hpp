// The `probe_question` command: one question straight to the question provider with the configured
// "zai" profile and effort, admitted like a server request (label "diagnostic:question") so that
// cancelling, the request limit and the ordered exit apply to it. The answer streams to the page as
// numbered "delta" messages on the command's channel; the reply holds the whole answer and how it
// arrived. Runs as a task; nothing of it is written anywhere.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/question_probe.hpp"
#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "platform/shell/page_link.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kQuestionProbeLabel = "diagnostic:question";
inline constexpr std::string_view kProbeProfile = "zai";
inline constexpr std::string_view kProbeProfileRequired =
    "ช่องทดสอบตรงรองรับเฉพาะ Z.ai กรุณาเลือก profile zai เดียวกันก่อนเปรียบเทียบ";
inline constexpr std::string_view kProbeKeyMissing = "ตั้ง Provider key ก่อนทดสอบ";

// The channel side of one probe: "started" carries the number the next delta will carry; each
// "delta" carries the count and raises it.
struct ProbeChannel {
  std::string request_id;
  std::uint64_t sequence = 0;
  const platform::shell::Channel* channel = nullptr;
};

// Sends "started" (text null) or "delta" with its text. INVALID_INPUT "Channel framing ไม่สำเร็จ" when
// the message cannot be written as JSON, RENDERER_CLOSED when the page is gone.
std::expected<void, core::ApiError> emit_probe_event(ProbeChannel& channel, std::string_view event,
                                                     const std::string* text);

struct ProbeQuestionArgs {
  std::string request_id;
  std::string question;
  api::ProbeProtocol protocol = api::ProbeProtocol::Auto;
};

// {body: {answer, model, effort, usage, finishReason, providerAttempts}, timing}.
std::expected<core::OrderedJson, core::ApiError> probe_question(const std::shared_ptr<Api>& api,
                                                                const ProbeQuestionArgs& args,
                                                                ProbeChannel& channel,
                                                                std::string_view provider_origin);

// The provider key of the settings' profile: the placeholder in fixture mode, else the stored key;
// `missing` is the message when none is stored (MISSING_KEY, outcome "not_sent").
std::expected<core::SecretString, core::ApiError> probe_provider_key(const Settings& settings, bool fixture,
                                                                     std::string_view missing);

// Registers probe_question, asking the question provider at `provider_origin`. The entry registers it
// (not register_commands), as only the entry knows that address.
void register_probe_commands(Dispatcher& dispatcher, std::string provider_origin);

}  // namespace kovra::app
