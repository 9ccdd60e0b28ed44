// What a streamed chat turn does with each event of the service's stream: answer text goes to the
// page as numbered "delta" messages on the command's channel (0, 1, 2, ... without gaps; "started"
// carries the number of the next delta), a bounded copy of the answer is kept as the preview when the
// turn may change the project, the code-policy events become progress stages and raise the flags
// that steer the work beside the stream, and the service's order to stop the project's program goes
// to the run registry. An error returned here ends the stream with that error.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/stream_events.hpp"
#include "app/runs/run_stop.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::uint64_t kMaxPreviewBytes = 2'000'000;
inline constexpr std::string_view kPreviewOverLimit = "Received preview exceeds limit";
inline constexpr std::string_view kChannelFramingFailed = "Channel framing ไม่สำเร็จ";
inline constexpr std::string_view kRendererClosed = "Renderer ปิดแล้ว";

// A flag raised once by the stream's callback and read by work beside the stream; it never goes back.
class StreamFlag {
 public:
  void raise() { event_.set(); }
  bool is_raised() const { return event_.is_set(); }
  // Waits until the flag is raised (true) or the token fires (false).
  bool wait(const core::CancellationToken& token) const {
    return core::wait_event(token, event_) == core::WaitResult::Signalled;
  }

 private:
  core::Event event_;
};

// The chat callback's view of its turn. The turn owns every member; the stream reads them on one
// thread at a time, and the turn reads them only after the stream has returned.
struct ChatStreamSink {
  bool preview_enabled = false;
  std::string preview;
  std::optional<StoppedRun> stopped_run;
  std::shared_ptr<Runs> runs;
  std::string project_id;  // the request's "project_id" when it is a text
  const platform::shell::Channel* channel = nullptr;
  StreamFlag* broker_stop = nullptr;
  StreamFlag* consent_start = nullptr;
  std::string stream_id;
  std::uint64_t sequence = 0;
};

std::expected<void, core::ApiError> on_chat_stream_event(ChatStreamSink& sink, const api::StreamEvent& event);

// The repair stream's view of its health round: no preview, no consent and nothing for the page but
// progress. The round owns every member and reads stopped_run only after the stream has returned.
struct RepairStreamSink {
  std::optional<StoppedRun> stopped_run;
  std::shared_ptr<Runs> runs;
  std::string project_id;  // the repair request's "project_id" when it is a text
  const platform::shell::Channel* channel = nullptr;
  StreamFlag* broker_stop = nullptr;
};

// The code policy stops the source broker and reports "code_receiving"; the order to stop the
// project's program goes to the run registry as in the chat stream; text and the rest are dropped.
std::expected<void, core::ApiError> on_repair_stream_event(RepairStreamSink& sink,
                                                           const api::StreamEvent& event);

// {"streamId","sequence","event","text"} as one compact JSON text; "text" left out when absent.
// Nothing when the text cannot be written as JSON.
std::optional<std::string> stream_message_text(std::string_view stream_id, std::uint64_t sequence,
                                               std::string_view event, const std::string* text);

}  // namespace kovra::app
