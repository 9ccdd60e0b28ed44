// The four commands as the page reaches them: through the dispatcher, with the folder dialog of the
// application handle, answered as the statements the page receives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "core/hash.hpp"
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
    {
      std::lock_guard lock(mutex);
      replies.clear();
    }
    replied.reset();
    auto invocation = make_invocation(link, ++call_id, command, std::move(args));
    EXPECT_TRUE(dispatcher.dispatch(invocation));
    // A generous bound, so a reply that never comes fails the test instead of hanging it.
    if (core::wait_any(core::CancellationToken(), replied, std::chrono::seconds(60)) !=
        core::WaitResult::Signalled) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    std::lock_guard lock(mutex);
    return replies.front();
  }

  runtime::testing::TempProject folder;
  AppStates states;
  PickingApp app;
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};
  std::mutex mutex;
  std::vector<std::string> replies;
  core::Event replied;
  std::uint64_t call_id = 0;
  std::shared_ptr<platform::shell::PageLink> link = make_recording_link([this](std::string_view s) {
    if (!s.starts_with("[0,")) return;
    std::lock_guard lock(mutex);
    replies.emplace_back(s);
    replied.set();
  });
};

TEST_F(ProjectWireTest, OpenReadAndSaveAsThePageSeesThem) {
  folder.write("src/app.py", "print(1)\n");
  app.folder = folder.root().string();
  const std::string id = runtime::project_id_for(folder.root().string());

  const std::string opened = call("open_project");
  EXPECT_EQ(app.titles, (std::vector<std::string>{"เปิด Project Space"}));
  // Members in ascending key order, the file entry's too, the fallback check last.
  EXPECT_TRUE(opened.starts_with(R"([0,1,true,{"files":[{"bytes":9,"modifiedNs":")")) << opened;
  const auto at = [&](const char* text) { return opened.find(text); };
  EXPECT_LT(at(R"("path":"src/app.py"}],"id":")"), at(R"(,"name":)"));
  EXPECT_LT(at(R"(,"name":)"), at(R"(,"root":)"));
  EXPECT_LT(at(R"(,"root":)"), at(R"(,"scanLimited":false,"sourceCheck":{"diagnostics":[],"message":")"));
  EXPECT_NE(at(R"(,"status":"INCOMPLETE"}}])"), std::string::npos) << opened;

  const std::string rescanned = call("rescan_project");
  EXPECT_TRUE(rescanned.starts_with(R"([0,2,true,{"id":")" + id + R"(","name":)")) << rescanned;
  EXPECT_NE(rescanned.find(R"("files":[{"path":"src/app.py","bytes":9,"modifiedNs":")"), std::string::npos);
  EXPECT_TRUE(rescanned.ends_with(R"(,"scanLimited":false}])")) << rescanned;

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

}  // namespace
}  // namespace kovra::app
