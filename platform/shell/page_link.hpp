// The road from the native side to the page: one ordered queue of script entries (command
// answers, channel messages, events) per window, sent in bounded batches (page_queue.hpp); the one
// answer of a command call (Reply); the ordered channels a call created (Channel). Every entry
// belongs to one page load: what was queued for a page that is gone is dropped.
//
// Threads: Reply, Channel and PageLink::post may be used from any thread; attach, detach and
// page_changed belong to the main thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/shell/page_queue.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kovra::platform::shell {

// The queue of what goes to the page. Everything sent to the page (replies, channel messages,
// events) goes through one queue in the order posted, as JSON entries: [0,call,ok,value] answers a
// call, [1,channel,raw] feeds a channel, [2,name,payload] is an event.
//
// Steps go out on the main loop; a step counts as in flight until the page has run it. A lone
// message goes at once; while the page is busy a backlog, or a burst's messages that follow a step
// within a moment, gather into the next batch (up to the queue's bounds), so a burst travels in few,
// bounded scripts (may_send_step in page_queue.hpp). A long entry sends its long strings ahead in
// pieces, each a step that counts like a batch.
class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  PageLink() = default;
  // A link that hands each entry to sink at once instead of queueing it for a web view.
  explicit PageLink(std::function<void(std::string_view)> sink);

  // Appends one statement for the page identified by generation; false when that page is gone.
  bool post(std::uint64_t generation, std::string statement);
  bool post_current(std::string statement);
  std::uint64_t generation() const;

  // Main thread: a new document (or none) replaced the page; what was queued for the old one and
  // every reply and channel of its calls are void.
  void page_changed();
  void attach(WebKitWebView* view);
  void detach();

 private:
  void flush();
  // Called with mutex_ held: queues a flush on the main loop unless one is queued or the page
  // already has as many steps as it may.
  void schedule_flush_locked();
  void batch_done(std::uint64_t generation);
  // The gathering wait after a step has passed.
  void gather_ended();

  mutable std::mutex mutex_;
  std::function<void(std::string_view)> sink_;
  WebKitWebView* view_ = nullptr;
  bool attached_ = false;
  bool flush_scheduled_ = false;
  int in_flight_ = 0;  // steps of the current page not yet run by it
  std::chrono::steady_clock::time_point last_step_at_{};
  unsigned gather_source_ = 0;  // the main loop's timer of a gathering wait, 0 when none
  std::uint64_t generation_ = 1;
  PageQueue pending_;
};

// The one answer of one command call. Exactly one of resolve/reject takes effect; a Reply dropped
// unanswered rejects the call, so the page's promise never hangs.
class Reply {
 public:
  Reply(std::shared_ptr<PageLink> link, std::uint64_t call_id, std::uint64_t generation, std::string command);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const core::Json& value);
  void resolve(const core::OrderedJson& value);
  void reject(const core::Json& value);
  void reject(const core::OrderedJson& value);
  bool answered() const { return answered_; }
  const std::string& command() const { return command_; }

 private:
  void answer(bool ok, std::string json_text);
  void resolve_text(std::expected<std::string, std::string> text);
  std::shared_ptr<PageLink> link_;
  std::uint64_t call_id_ = 0;
  std::uint64_t generation_ = 0;
  std::string command_;
  bool answered_ = true;  // a moved-from Reply owes nothing
};

// An ordered channel the page created for one call. Copies share one position counter. A send
// fails (returns false) once the page that created the channel is gone or the channel was closed.
class Channel {
 public:
  Channel(std::shared_ptr<PageLink> link, std::uint64_t id, std::uint64_t generation);
  bool send(const core::Json& message) const;
  bool send(const core::OrderedJson& message) const;
  bool send_text(std::string_view json_text) const;  // json_text must be one JSON value
  // Sends the end marker (the position after the last message); later sends fail.
  void close() const;
  std::uint64_t id() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from the page, as the command handler receives it.
struct Invocation {
  std::string command;
  core::Json args;  // always an object
  Reply reply;
  // Decodes a channel that the page passed as an argument value.
  std::expected<Channel, std::string> channel(const core::Json& value) const;

  std::shared_ptr<PageLink> link;
  std::uint64_t generation = 0;
};

// A link that hands every entry for the page straight to sink, in order, instead of queueing it
// for a web view; for tests of code that answers calls and sends on channels. The entries are
// JSON arrays: [0,<call>,<ok>,<value>] answers a call, [1,<channel>,{"index":n,"message":<value>}]
// or [1,<channel>,{"index":n,"end":true}] feeds a channel, [2,<name>,<payload>] is an event.
std::shared_ptr<PageLink> make_recording_link(std::function<void(std::string_view entry)> sink);

// Builds a call as the page would send it, on a recording link.
Invocation make_invocation(std::shared_ptr<PageLink> link, std::uint64_t call_id, std::string command,
                           core::Json args);

// Decodes a channel that the page passed as an argument value ({"__kovraChannel": id}).
std::expected<Channel, std::string> channel_from_arg(std::shared_ptr<PageLink> link, std::uint64_t generation,
                                                     const core::Json& value);

// A value as JSON text for the page; text that is not UTF-8 is replaced, never refused.
std::string dump_json(const core::Json& value);
std::string dump_json(const core::OrderedJson& value);

}  // namespace kovra::platform::shell
