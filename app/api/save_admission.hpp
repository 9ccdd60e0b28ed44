// The editor's save among the Api state's active requests, so that the page cancels a save the way
// it cancels an Apply: it gives the call a request id and sends cancel_api_request with that id, which
// fires the token the save's write waits with (the project's write lock may be held by another
// window's write for up to 30 seconds). The ordered exit fires it too, as for every request that is
// not exclusive, so a closing window never waits on such a save. A save without an id is entered
// nowhere and cannot be cancelled.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "core/cancel.hpp"

namespace kovra::app {

// Keeps the save's entry in the table while it lives (moves with the write's task); dropping it, on
// any path, removes the entry.
class SaveAdmission {
 public:
  SaveAdmission() = default;
  SaveAdmission(SaveAdmission&& other) noexcept;
  SaveAdmission& operator=(SaveAdmission&&) = delete;
  SaveAdmission(const SaveAdmission&) = delete;
  SaveAdmission& operator=(const SaveAdmission&) = delete;
  ~SaveAdmission();

  // The token the page's cancel fires; null for a save without an id.
  const core::CancellationToken* cancel() const { return api_ ? &cancel_ : nullptr; }

 private:
  friend std::expected<SaveAdmission, std::string> admit_save(const std::shared_ptr<Api>& api,
                                                              const std::optional<std::string>& request_id);
  SaveAdmission(std::shared_ptr<Api> api, std::string request_id, core::CancellationToken cancel)
      : api_(std::move(api)), request_id_(std::move(request_id)), cancel_(std::move(cancel)) {}

  std::shared_ptr<Api> api_;  // null: nothing entered
  std::string request_id_;
  core::CancellationToken cancel_;
};

// Refuses while any request is in the table, while the application is closing or while the key
// prompt is open (kRequestActive; "API host ไม่พร้อมใช้งาน" without a usable Api state); with an id,
// also when the page's cancel for that id arrived first (the writer's "cancelled before writing"
// text, the cancel used up), and otherwise enters the save under the id in the same holding of the
// Api lock.
std::expected<SaveAdmission, std::string> admit_save(const std::shared_ptr<Api>& api,
                                                     const std::optional<std::string>& request_id);

}  // namespace kovra::app
