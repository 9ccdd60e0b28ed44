// Debug lines (G_MESSAGES_DEBUG=kovra-shell) name the commands answered, never their arguments; the
// domain is the shell's, as the link is the shell's road to the page.
#undef G_LOG_DOMAIN  // in a unity build another file may have included GLib already
#define G_LOG_DOMAIN "kovra-shell"
#include "platform/shell/page_link.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/shell/bridge_message.hpp"
#include "platform/shell/page_literal.hpp"

namespace kovra::platform::shell {
namespace {

// The page transport's receivers: of a batch, called with the batch's array, and of the pieces of a
// long entry's string, called with the piece (page_queue.hpp).
constexpr std::string_view kBatchCall = "window.__KOVRA_IPC__._b(";
constexpr std::string_view kPieceCall = "window.__KOVRA_IPC__._s(";
constexpr std::string_view kLastPieceCall = "window.__KOVRA_IPC__._t(";

std::string_view call_of(PageStep::Kind kind) {
  switch (kind) {
    case PageStep::Kind::piece:
      return kPieceCall;
    case PageStep::Kind::last_piece:
      return kLastPieceCall;
    case PageStep::Kind::batch:
      break;
  }
  return kBatchCall;
}

// A reply's value as JSON text, or the serializer's message when it holds text that is not UTF-8.
template <typename J>
std::expected<std::string, std::string> dump_reply(const J& value) {
  try {
    return value.dump(-1, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::type_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::string dump_json(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}
std::string dump_json(const core::OrderedJson& value) {
  return value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
}

// ---- PageLink ----

PageLink::PageLink(std::function<void(std::string_view)> sink) : sink_(std::move(sink)), attached_(true) {}

bool PageLink::post(std::uint64_t generation, std::string statement) {
  keep_proto_keys(statement);
  std::lock_guard lock(mutex_);
  if (!attached_ || generation != generation_) return false;
  if (sink_) {
    sink_(statement);
    return true;
  }
  pending_.push(std::move(statement));
  schedule_flush_locked();
  return true;
}

void PageLink::schedule_flush_locked() {
  if (flush_scheduled_ || gather_source_ != 0) return;
  const auto since_last = std::chrono::steady_clock::now() - last_step_at_;
  const bool just_sent = since_last < kGatherGap;
  const auto forget = [](gpointer data) { delete static_cast<std::shared_ptr<PageLink>*>(data); };
  if (may_send_step(in_flight_, pending_.bytes(), just_sent)) {
    flush_scheduled_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<PageLink>*>(data))->flush();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PageLink>(shared_from_this()), forget);
    return;
  }
  // Held back only by the gathering wait: the step goes when it is over, or sooner when a step out
  // is answered (batch_done). A backlog waits for an answer alone.
  if (!just_sent || !may_send_step(in_flight_, pending_.bytes())) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kGatherGap - since_last);
  gather_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<PageLink>*>(data))->gather_ended();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PageLink>(shared_from_this()), forget);
}

void PageLink::gather_ended() {
  {
    std::lock_guard lock(mutex_);
    gather_source_ = 0;
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
  }
  flush();
}

bool PageLink::post_current(std::string statement) { return post(generation(), std::move(statement)); }

std::uint64_t PageLink::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void PageLink::page_changed() {
  std::lock_guard lock(mutex_);
  ++generation_;
  pending_.clear();
  in_flight_ = 0;
}

void PageLink::attach(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
  attached_ = true;
}

void PageLink::detach() {
  std::lock_guard lock(mutex_);
  view_ = nullptr;
  attached_ = false;
  ++generation_;
  pending_.clear();
  in_flight_ = 0;
}

void PageLink::flush() {
  // The callback's hold on the link and the page the batch was for.
  struct Sent {
    std::shared_ptr<PageLink> link;
    std::uint64_t generation;
  };
  PageStep step;
  WebKitWebView* view = nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    if (view_ == nullptr || pending_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!may_send_step(in_flight_, pending_.bytes(), now - last_step_at_ < kGatherGap)) {
      schedule_flush_locked();  // a gathering wait not yet over, or a backlog that waits for an answer
      return;
    }
    step = pending_.take();
    view = view_;
    generation = generation_;
    ++in_flight_;
    last_step_at_ = now;
    if (!pending_.empty()) schedule_flush_locked();
  }
  // One call with the batch as an array literal (or the piece as a string literal): the script
  // engine reads a script of this shape with its JSON parser instead of compiling it.
  const std::string_view call = call_of(step.kind);
  std::string script;
  script.reserve(call.size() + step.text.size() + 1);
  script += call;
  script += step.text;
  script += ')';
  // The answer comes once the page has run the step (or could not: a page that is gone, a
  // foreign page without the transport); either way the step no longer counts.
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        sent->link->batch_done(sent->generation);
      },
      new Sent{shared_from_this(), generation});
}

void PageLink::batch_done(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A batch of a page that is gone was already forgotten with it.
    if (generation != generation_ || in_flight_ == 0) return;
    --in_flight_;
    if (pending_.empty() || flush_scheduled_) return;
    // An answer ends a gathering wait: what gathered goes now.
    if (gather_source_ != 0) g_source_remove(std::exchange(gather_source_, 0));
    flush_scheduled_ = true;
  }
  // Already on the main loop: the next batch goes out now rather than a turn later.
  flush();
}

// ---- Reply ----

Reply::Reply(std::shared_ptr<PageLink> link, std::uint64_t call_id, std::uint64_t generation,
             std::string command)
    : link_(std::move(link)),
      call_id_(call_id),
      generation_(generation),
      command_(std::move(command)),
      answered_(false) {}

Reply::Reply(Reply&& other) noexcept
    : link_(std::move(other.link_)),
      call_id_(other.call_id_),
      generation_(other.generation_),
      command_(std::move(other.command_)),
      answered_(std::exchange(other.answered_, true)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (!answered_) answer(false, dump_json(core::Json("คำสั่ง " + command_ + " จบโดยไม่ได้ตอบ")));
    link_ = std::move(other.link_);
    call_id_ = other.call_id_;
    generation_ = other.generation_;
    command_ = std::move(other.command_);
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

Reply::~Reply() {
  if (!answered_) answer(false, dump_json(core::Json("คำสั่ง " + command_ + " จบโดยไม่ได้ตอบ")));
}

// A success whose value cannot be written as UTF-8 JSON fails the call with the serializer's message.
void Reply::resolve(const core::Json& value) { resolve_text(dump_reply(value)); }
void Reply::resolve(const core::OrderedJson& value) { resolve_text(dump_reply(value)); }
void Reply::resolve_text(std::expected<std::string, std::string> text) {
  if (text) {
    answer(true, std::move(*text));
  } else {
    answer(false, dump_json(core::Json(reply_not_utf8_text(command_, text.error()))));
  }
}
void Reply::reject(const core::Json& value) { answer(false, dump_json(value)); }
void Reply::reject(const core::OrderedJson& value) { answer(false, dump_json(value)); }

void Reply::answer(bool ok, std::string json_text) {
  if (answered_) return;
  answered_ = true;
  if (!link_) return;
  g_debug("command %s answered (%s)", command_.c_str(), ok ? "resolved" : "rejected");
  std::string entry = "[0,";
  entry += std::to_string(call_id_);
  entry += ok ? ",true," : ",false,";
  entry += json_text;
  entry += ']';
  link_->post(generation_, std::move(entry));
}

// ---- Channel ----

struct Channel::State {
  std::shared_ptr<PageLink> link;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::mutex mutex;
  std::uint64_t next_index = 0;
  bool closed = false;
};

Channel::Channel(std::shared_ptr<PageLink> link, std::uint64_t id, std::uint64_t generation)
    : state_(std::make_shared<State>()) {
  state_->link = std::move(link);
  state_->id = id;
  state_->generation = generation;
}

bool Channel::send(const core::Json& message) const { return send_text(dump_json(message)); }
bool Channel::send(const core::OrderedJson& message) const { return send_text(dump_json(message)); }

bool Channel::send_text(std::string_view json_text) const {
  // The position is taken and the statement queued under one lock, so the queue carries the
  // messages of a channel in position order even when several threads send.
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  std::string entry = "[1,";
  entry += std::to_string(state_->id);
  entry += ",{\"index\":";
  entry += std::to_string(state_->next_index);
  entry += ",\"message\":";
  entry += json_text;
  entry += "}]";
  bool sent = state_->link->post(state_->generation, std::move(entry));
  if (sent) ++state_->next_index;
  return sent;
}

void Channel::close() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  std::string entry = "[1,";
  entry += std::to_string(state_->id);
  entry += ",{\"index\":";
  entry += std::to_string(state_->next_index);
  entry += ",\"end\":true}]";
  state_->link->post(state_->generation, std::move(entry));
}

std::uint64_t Channel::id() const { return state_->id; }

std::expected<Channel, std::string> Invocation::channel(const core::Json& value) const {
  return channel_from_arg(link, generation, value);
}

std::expected<Channel, std::string> channel_from_arg(std::shared_ptr<PageLink> link, std::uint64_t generation,
                                                     const core::Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("__kovraChannel") ||
      !value["__kovraChannel"].is_number_integer() || value["__kovraChannel"].get<std::int64_t>() < 0) {
    return std::unexpected("expected a channel");
  }
  return Channel(std::move(link), value["__kovraChannel"].get<std::uint64_t>(), generation);
}

std::shared_ptr<PageLink> make_recording_link(std::function<void(std::string_view statement)> sink) {
  return std::make_shared<PageLink>(std::move(sink));
}

Invocation make_invocation(std::shared_ptr<PageLink> link, std::uint64_t call_id, std::string command,
                           core::Json args) {
  std::uint64_t generation = link->generation();
  Reply reply(link, call_id, generation, command);
  return Invocation{std::move(command), std::move(args), std::move(reply), std::move(link), generation};
}

}  // namespace kovra::platform::shell
