// The four commands as the page reaches them: through the dispatcher, with the folder dialog of the
// application handle, answered as the statements the page receives.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "core/hash.hpp"
#include "runtime/files/project_lock.hpp"
#include "runtime/scan/draft_save.hpp"
#include "tests/projectspace/harness.hpp"

namespace kovra::app {
namespace {

using platform::shell::make_invocation;
using platform::shell::make_recording_link;

struct PickingApp final : AppHandle {
  std::optional<std::string> folder;
  std::vector<std::string> titles;
  void exit(int) override {}
  void emit(std::string_view, const core::Json&) override {}
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string& title, const core::CancellationToken&) override {
    titles.push_back(title);
    return folder;
  }
};

class ProjectWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states.api = testing::api_for(testing::kUnreachableOrigin);
    register_commands(dispatcher);
  }

  // Sends one call and returns the one reply statement the page received for it.
  std::string call(const std::string& command, core::Json args = core::Json::object()) {
    return answer(send(command, std::move(args)));
  }

  // Sends one call without waiting for its answer; returns its call id.
  std::uint64_t send(const std::string& command, core::Json args = core::Json::object()) {
    auto invocation = make_invocation(link, ++call_id, command, std::move(args));
    EXPECT_TRUE(dispatcher.dispatch(invocation));
    return call_id;
  }

  // The reply statement the page received for the call with this id, if it came (mutex held).
  std::optional<std::string> reply_to(std::uint64_t id) const {
    const std::string prefix = "[0," + std::to_string(id) + ",";
    auto found = std::ranges::find_if(replies, [&](const std::string& r) { return r.starts_with(prefix); });
    if (found == replies.end()) return std::nullopt;
    return *found;
  }

  bool answered(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return reply_to(id).has_value();
  }

  // The reply statement the page received for the call with this id, once it came.
  std::string answer(std::uint64_t id) {
    std::unique_lock lock(mutex);
    // A generous bound, so a reply that never comes fails the test instead of hanging it.
    if (!replied.wait_for(lock, std::chrono::seconds(60), [&] { return reply_to(id).has_value(); })) {
      ADD_FAILURE() << "call " << id << " was not answered";
      return {};
    }
    return *reply_to(id);
  }

  runtime::testing::TempProject folder;
  AppStates states;
  PickingApp app;
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};
  std::mutex mutex;
  std::vector<std::string> replies;
  std::condition_variable replied;
  std::uint64_t call_id = 0;
  std::shared_ptr<platform::shell::PageLink> link = make_recording_link([this](std::string_view s) {
    if (!s.starts_with("[0,")) return;
    {
      std::lock_guard lock(mutex);
      replies.emplace_back(s);
    }
    replied.notify_all();
  });
};

TEST_F(ProjectWireTest, OpenReadAndSaveAsThePageSeesThem) {
  folder.write("src/app.py", "print(1)\n");
  app.folder = folder.root().string();
  const std::string id = runtime::project_id_for(folder.root().string());

  const std::string opened = call("open_project");
  EXPECT_EQ(app.titles, (std::vector<std::string>{"เปิด Project Space"}));
  // Members in ascending key order, the file entry's too, the fallback check, whether steps are
  // refused where the project lies, and the scan's list of what it could not send to a check last.
  EXPECT_TRUE(opened.starts_with(R"([0,1,true,{"files":[{"bytes":9,"modifiedNs":")")) << opened;
  const auto at = [&](const char* text) { return opened.find(text); };
  EXPECT_LT(at(R"("path":"src/app.py"}],"id":")"), at(R"(,"name":)"));
  EXPECT_LT(at(R"(,"name":)"), at(R"(,"root":)"));
  EXPECT_LT(at(R"(,"root":)"), at(R"(,"scanLimited":false,"sourceCheck":{"diagnostics":[],"message":")"));
  EXPECT_NE(at(R"(,"status":"INCOMPLETE"},"stepsRefused":null,"uncheckedFiles":[]}])"), std::string::npos)
      << opened;

  const std::string rescanned = call("rescan_project");
  EXPECT_TRUE(rescanned.starts_with(R"([0,2,true,{"id":")" + id + R"(","name":)")) << rescanned;
  EXPECT_NE(rescanned.find(R"("files":[{"path":"src/app.py","bytes":9,"modifiedNs":")"), std::string::npos);
  EXPECT_TRUE(rescanned.ends_with(R"(,"scanLimited":false,"uncheckedFiles":[],"stepsRefused":null}])"))
      << rescanned;

  const std::string hash = core::sha256_label("print(1)\n");
  EXPECT_EQ(call("read_project_file", {{"projectId", id}, {"path", "src/app.py"}}),
            R"([0,3,true,{"path":"src/app.py","content":"print(1)\n","contentHash":")" + hash + R"("}])");

  const std::string saved_hash = core::sha256_label("print(2)\n");
  EXPECT_EQ(
      call("save_project_file",
           {{"projectId", id}, {"path", "src/app.py"}, {"expectedHash", hash}, {"content", "print(2)\n"}}),
      R"([0,4,true,{"path":"src/app.py","content":"print(2)\n","contentHash":")" + saved_hash + R"("}])");
  EXPECT_EQ(folder.read("src/app.py"), "print(2)\n");

  // The same save again is a conflict: the disk no longer holds the text the editor loaded.
  const std::string conflict =
      call("save_project_file",
           {{"projectId", id}, {"path", "src/app.py"}, {"expectedHash", hash}, {"content", "print(3)\n"}});
  EXPECT_TRUE(conflict.starts_with(R"([0,5,false,"SAVE_CONFLICT)")) << conflict;
  EXPECT_EQ(folder.read("src/app.py"), "print(2)\n");
}

TEST_F(ProjectWireTest, CancelledDialogAnswersNullAndBadArgumentsAreRefusedBeforeTheBody) {
  EXPECT_EQ(call("open_project"), "[0,1,true,null]");
  const std::string missing = call("read_project_file", {{"projectId", "project-x"}});
  EXPECT_TRUE(missing.starts_with(R"([0,2,false,"invalid args `path` for command `read_project_file`)"))
      << missing;
  EXPECT_EQ(call("rescan_project"), R"([0,3,false,"กรุณาเลือกโปรเจกต์"])");
  EXPECT_EQ(call("save_project_file",
                 {{"projectId", "project-x"}, {"path", "a"}, {"expectedHash", "sha256:x"}, {"content", ""}}),
            R"([0,4,false,"Project Space เปลี่ยนแล้ว"])");
}

// Another window's write holds the project: the editor's save waits for its turn. The page cancels it
// as it cancels an Apply, with cancel_api_request and the id it gave the save; the wait ends with
// nothing written, whether the cancel comes while the save waits or before the save has arrived.
TEST_F(ProjectWireTest, ThePageCancelsASaveThatWaitsForAnotherWindowsWrite) {
  folder.write("src/app.py", "print(1)\n");
  app.folder = folder.root().string();
  ASSERT_TRUE(call("open_project").starts_with("[0,1,true,"));
  const std::string id = runtime::project_id_for(folder.root().string());
  const core::Json save = {{"projectId", id},
                           {"path", "src/app.py"},
                           {"expectedHash", core::sha256_label("print(1)\n")},
                           {"content", "print(2)\n"}};
  const platform::fs::UniqueFd root(::open(folder.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto other_window = runtime::lock_project_for_writing(root.get(), std::chrono::milliseconds(0), nullptr);
  ASSERT_TRUE(other_window.has_value());
  const std::string cancelled = "\"" + std::string(runtime::kMsgSaveCancelledBefore) + "\"]";
  const auto table_holds = [&](const std::string& request_id) {
    return (*lock_api(*states.api))->requests.contains(request_id);
  };
  struct Case {
    const char* name;
    const char* request_id;
    bool cancel_first;
  };
  for (const Case& c :
       {Case{"cancel while the save waits", "6f1c2a8e-3b4d-4c5e-8f60-718293a4b5c6", false},
        Case{"cancel before the save arrives", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true}}) {
    SCOPED_TRACE(c.name);
    core::Json args = save;
    args["requestId"] = c.request_id;
    const auto cancel = [&] {
      EXPECT_TRUE(answer(send("cancel_api_request", {{"requestId", c.request_id}})).ends_with(",true,null]"));
    };
    if (c.cancel_first) cancel();
    const std::uint64_t saving = send("save_project_file", args);
    if (!c.cancel_first) {
      // The page can cancel only a call it has made; the cancel goes out once the save is in the table.
      while (!table_holds(c.request_id) && !answered(saving)) std::this_thread::yield();
      cancel();
    }
    const std::string refused = answer(saving);
    EXPECT_TRUE(refused.starts_with("[0," + std::to_string(saving) + ",false,")) << refused;
    EXPECT_TRUE(refused.ends_with(cancelled)) << refused;
    EXPECT_EQ(folder.read("src/app.py"), "print(1)\n");
    EXPECT_FALSE(table_holds(c.request_id));
  }
  // Once the other window's write is done, the same save is written.
  other_window->release();
  core::Json args = save;
  args["requestId"] = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7081";
  EXPECT_TRUE(answer(send("save_project_file", args)).find(",true,{\"path\":\"src/app.py\"") !=
              std::string::npos);
  EXPECT_EQ(folder.read("src/app.py"), "print(2)\n");
}

}  // namespace
}  // namespace kovra::app
