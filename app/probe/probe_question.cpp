/*
 * Puts one question to the provider and passes the answer on twice: in pieces over the page's
 * channel while it arrives, and whole in the reply. The command handler decodes the arguments and
 * ties the channel to a counter; probe_question then checks the question, admits the request,
 * finds the key and profile, and starts the stream, whose callbacks send the events. The first
 * step that fails ends the command with its error.
 */
#include "app/probe/probe_question.hpp"

#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/stream/reading/stream_events.hpp"
#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace kovra::app {

namespace {

using core::ApiError;

// An absent argument means Auto, while a name that is not known is refused instead of falling back
// to Auto, so a misspelt protocol cannot pass for a negotiated one.
std::expected<api::ProbeProtocol, CommandError> protocol_arg(CommandCall& call) {
  const std::optional<std::string> text = KOVRA_TRY(call.optional_arg<std::string>("protocol"));
  if (!text) return api::ProbeProtocol::Auto;
  if (auto protocol = api::probe_protocol_from_text(*text)) return *protocol;
  return std::unexpected(CommandError(InvalidArgs{"invalid args `protocol` for command `probe_question`: "
                                                  "unknown variant `" + *text + "`, expected `auto` or `http1`"}));
}

}  // namespace

std::expected<void, ApiError> emit_probe_event(ProbeChannel& channel, std::string_view event,
                                               const std::string* text) {
  core::OrderedJson message = core::OrderedJson::object();
  message["streamId"] = channel.request_id;
  message["sequence"] = channel.sequence;
  message["event"] = std::string(event);
  message["text"] = text ? core::OrderedJson(*text) : core::OrderedJson(nullptr);
  // dump() throws when a string is not valid UTF-8; the exception is turned into an error here so
  // that it does not travel through the stream reader.
  std::string framed;
  try {
    framed = message.dump();
  } catch (const core::OrderedJson::type_error&) {
    return std::unexpected(core::not_sent_error("INVALID_INPUT", kChannelFramingFailed));
  }
  // "started" leaves the count alone: it says 0, the first delta says 0 and the second says 1. The
  // count goes up before the send, so a delta that fails to reach the page has still used its
  // number.
  if (event == "delta") ++channel.sequence;
  if (!channel.channel->send_text(framed))
    return std::unexpected(core::unknown_outcome_error("RENDERER_CLOSED", std::string(kRendererClosed)));
  return {};
}

// `missing` is used only when the credential store was read and held nothing; a failed lookup
// keeps its own error. Fixture mode returns before the store is touched.
std::expected<core::SecretString, ApiError> probe_provider_key(const Settings& settings, bool fixture,
                                                               std::string_view missing) {
  if (fixture) return core::SecretString(kFixtureProviderKey);
  const std::string target = KOVRA_TRY(slot_credential_target(settings, Slot::kProvider));
  std::optional<core::SecretString> key = KOVRA_TRY(read_credential(target));
  if (!key) return std::unexpected(core::not_sent_error("MISSING_KEY", missing));
  return std::move(*key);
}

std::expected<core::OrderedJson, ApiError> probe_question(const std::shared_ptr<Api>& api,
                                                          const ProbeQuestionArgs& args, ProbeChannel& channel,
                                                          std::string_view provider_origin) {
  // Checked before admission, so a refused question takes no place in the request table.
  if (!api::question_in_bounds(args.question))
    return std::unexpected(core::not_sent_error("INVALID_INPUT", api::kQuestionBounds));
  // The admission holds the request's place in the table until this function returns.
  RequestAdmission admitted = KOVRA_TRY(register_api_request(
      api, args.request_id, kQuestionProbeLabel, core::Json{{"question", args.question}}));
  // Profile, key and effort are all taken from the settings the admission carries, so one request
  // cannot mix two states of the settings.
  if (admitted.settings.profile != kProbeProfile)
    return std::unexpected(core::not_sent_error("INVALID_INPUT", kProbeProfileRequired));
  const core::SecretString key =
      KOVRA_TRY(probe_provider_key(admitted.settings, admitted.fixture, kProbeKeyMissing));
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(admitted.settings));

  api::ProviderStreamInput input;
  input.question = args.question;
  input.model = profile.model;
  input.effort = admitted.settings.effort;
  input.fixture = admitted.fixture;
  // Points into `admitted`, which therefore has to stay alive until the stream has been read.
  input.client = &admitted.client;
  input.provider_origin = provider_origin;
  input.key = key.expose();
  input.cancel = admitted.cancel;
  input.protocol = args.protocol;
  input.redact = key.expose();
  // The callbacks hand back the result of the send, so the reader learns of a closed page as an
  // error.
  input.on_started = [&channel] { return emit_probe_event(channel, "started", nullptr); };
  // The piece is copied into a string because the event function takes a pointer, with null
  // standing for "no text".
  input.on_delta = [&channel](std::string_view text) {
    const std::string piece(text);
    return emit_probe_event(channel, "delta", &piece);
  };
  api::ProviderAnswer answer = KOVRA_TRY(api::read_provider_stream(input));

  core::OrderedJson body = core::OrderedJson::object();
  // Only the text is moved out; usage, finish reason and timing are still read from `answer`
  // below.
  body["answer"] = std::move(answer.answer);
  body["model"] = std::string(profile.model);
  body["effort"] = admitted.settings.effort;
  body["usage"] = answer.usage ? core::to_ordered(*answer.usage) : core::OrderedJson(nullptr);
  body["finishReason"] = answer.finish_reason;
  // A constant, since the stream is read once above and there is no retry here.
  body["providerAttempts"] = 1;
  core::OrderedJson reply = core::OrderedJson::object();
  reply["body"] = std::move(body);
  reply["timing"] = api::serialize_probe_timing(answer.timing);
  return reply;
}

void register_probe_commands(Dispatcher& dispatcher, std::string provider_origin) {
  dispatcher.add("probe_question", [provider_origin](CommandCall& call) -> CommandResult {
    ProbeQuestionArgs args;
    args.request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
    args.question = KOVRA_TRY(call.arg<std::string>("question"));
    args.protocol = KOVRA_TRY(protocol_arg(call));
    platform::shell::Channel channel = KOVRA_TRY(call.channel_arg("onEvent"));
    AppStates& states = call.states();
    // Tells the page that the Api is not there yet, before anything dereferences it.
    if (!states.api) return std::unexpected(CommandError(std::string(kApiNotReady)));
    // `sink` points at the local channel, which lives until the handler returns, after the stream
    // has ended.
    ProbeChannel sink{args.request_id, 0, &channel};
    auto reply = probe_question(states.api, args, sink, provider_origin);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return std::move(*reply);
  });
}

}  // namespace kovra::app
