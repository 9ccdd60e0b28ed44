// The capture helper's account of the page's requests, kept from the browser's events: the network
// requests the page still waits for (the page is quiet when none is left and 500 ms have passed
// since the last network activity), the requests the helper let through and has not yet answered
// (each counts against its 8-second limit and holds a tunnel grant until the grant lapses), and the
// document the main frame shows.
//
// A request the browser gives up ends its wait. Within a document the browser says so
// (Network.loadingFailed); when the main frame shows another document it says nothing for the
// requests of the documents before it, nor does its interception, so those are over as soon as the
// new document is shown, and so is one of theirs that is still let through afterwards.
//
// A grant lapses once, as soon as its request has gone out on a connection or is over, however it
// ended: the account calls `lapse` with the grant's number (the helper writes the lapse line,
// helper_reports.hpp). The grant a request was let through with stays known until its answer is
// settled, also when its document was replaced, so that the line of its answer names it.
// Single-threaded; no input or output of its own.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kovra::runtime::web {

inline constexpr std::chrono::milliseconds kCaptureRequestLimit{8'000};
inline constexpr std::chrono::milliseconds kCaptureQuietTime{500};

class CaptureRequests {
 public:
  using Clock = std::chrono::steady_clock;
  using Lapse = std::function<void(std::uint32_t grant)>;

  explicit CaptureRequests(Lapse lapse, Clock::time_point start = Clock::now());

  // Network.requestWillBeSent: request `id`, made by the document of `loader`. The page waits for
  // it unless `waited_for` is false (WebSockets, EventSources, a held worker's load) or its document
  // has been replaced already.
  void sent(const std::string& id, const std::string& loader, bool waited_for, Clock::time_point now);
  // Network.requestWillBeSentExtraInfo: the request has gone out on a connection.
  void went_out(const std::string& id);
  // Network.loadingFinished or Network.loadingFailed.
  void ended(const std::string& id, Clock::time_point now);
  // No longer waited for, though it never ends (the load of a worker held before it runs).
  void forget(const std::string& id);
  // Page.frameNavigated of the main frame: it now shows the document of `loader`.
  void document_shown(const std::string& loader, Clock::time_point now);

  // Let through at its request stage with grant `grant`, after the grant line was written; `key` is
  // the network request id where the interception gives one. A request of a document already
  // replaced is over at once.
  void let_through(const std::string& key, std::uint32_t grant, Clock::time_point now);
  // Answered, denied or refused by the browser: no longer waited for, and its grant lapses.
  void settle(const std::string& key);

  // The grant of a request let through and not yet settled, also once the grant has lapsed or the
  // request's document was replaced: its answer may still come, and its line names the grant.
  std::optional<std::uint32_t> grant_of(const std::string& key) const;
  // `longest`, lowered to what is left of the limit of each request let through and not settled.
  std::chrono::milliseconds allowed_wait(std::chrono::milliseconds longest, Clock::time_point now) const;
  bool quiet(Clock::time_point now) const;

 private:
  struct LetThrough {
    Clock::time_point since;
    std::uint32_t grant = 0;
    bool lapsed = false;
    std::string document;  // the loader of the document that made it
  };
  void lapse_once(LetThrough& request);

  Lapse lapse_;
  std::set<std::string> pending_;               // network requests the page waits for
  std::map<std::string, std::string> loaders_;  // network request id -> loader of its document
  std::map<std::string, LetThrough> let_through_;
  std::map<std::string, std::uint32_t> grants_;  // key let through and not settled -> its grant
  std::string document_;                         // the loader of the main frame's document
  std::set<std::string> replaced_documents_;     // the loaders of the documents it showed before
  Clock::time_point last_activity_;
};

}  // namespace kovra::runtime::web
