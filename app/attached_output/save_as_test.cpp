// Save As of an attached output: a brand-new file with the source's extension, never over anything
// that exists, in the folder the user chose wherever links lead to it; the command around it with
// its dialog and checks.
#include "app/attached_output/save_as.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/projects/projects.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using runtime::testing::TempProject;

AttachedOutput output_of(const std::string& name, const std::string& content) {
  return AttachedOutput{
      "id-1", "ns", name, "เดิม", content, core::sha256_label("เดิม"), core::sha256_label(content)};
}

TEST(SaveAsFile, WritesANewFileAndNeverReplacesOrFollowsALinkedName) {
  TempProject dir;
  dir.write("notes.md", "ต้นฉบับ");
  dir.write("taken.MD", "อื่น");
  fs::create_directory(dir.path("real"));
  fs::create_directory_symlink(dir.path("real"), dir.path("linked"));
  // Names already taken by something that is not a regular file: a FIFO (never opened, so the save
  // cannot block on it), a link to nothing, and a folder, as a mount point would be.
  ASSERT_EQ(::mkfifo(dir.path("pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir.path("absent.md"), dir.path("dangling.md"));
  fs::create_directory(dir.path("folder.md"));
  const AttachedOutput output = output_of("notes.md", "ฉบับใหม่\n");
  const std::string folder = dir.root().string();

  struct Case {
    std::string destination;
    std::string_view refusal;
  };
  const std::vector<Case> refused = {
      {folder + "/notes.md", kDestinationExists},  {folder + "/taken.MD", kDestinationExists},
      {folder + "/notes.txt", kChooseNewName},     {folder + "/notes", kChooseNewName},
      {folder + "/.hidden.md", kChooseNewName},    {"relative.md", kChooseNewName},
      {folder + "/missing/x.md", kFolderNotReady}, {folder + "/linked/missing/x.md", kFolderNotReady},
      {folder + "/pipe.md", kDestinationExists},   {folder + "/dangling.md", kDestinationExists},
      {folder + "/folder.md", kDestinationExists},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(save_attached_output_file(output, c.destination).error(), c.refusal) << c.destination;
  }
  EXPECT_EQ(dir.read("notes.md"), "ต้นฉบับ");
  EXPECT_EQ(dir.read("taken.MD"), "อื่น");
  EXPECT_TRUE(fs::is_empty(dir.path("real")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path("pipe.md"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path("dangling.md"))));
  EXPECT_FALSE(fs::exists(dir.path("absent.md")));
  EXPECT_TRUE(fs::is_empty(dir.path("folder.md")));

  for (const std::string name : {"notes-edited.MD", "second.md"}) {
    auto saved = save_attached_output_file(output, folder + "/" + name);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, (core::Json{{"build_test_executed", false},
                                  {"content_hash", core::sha256_label("ฉบับใหม่\n")},
                                  {"original_unchanged", true},
                                  {"path", folder + "/" + name},
                                  {"status", "SAVED"}}));
    EXPECT_EQ(dir.read(name), "ฉบับใหม่\n");
  }
  // A folder reached through a link (a home on another disk, a folder linked into it) is the folder
  // the user chose: the file is made there. The chain the save then holds still refuses a link.
  fs::create_directory(dir.path("real/sub"));
  for (const std::string chosen : {"/linked/x.md", "/linked/sub/x.md"}) {
    auto saved = save_attached_output_file(output, folder + chosen);
    ASSERT_TRUE(saved.has_value()) << chosen << ": " << saved.error();
    EXPECT_EQ((*saved)["path"], folder + chosen);
  }
  EXPECT_EQ(dir.read("real/x.md"), "ฉบับใหม่\n");
  EXPECT_EQ(dir.read("real/sub/x.md"), "ฉบับใหม่\n");
  EXPECT_EQ(lock_save_folder_chain(folder + "/linked").error(), kFolderIsLink);
  // Nothing but the two new files was left behind (no temporary file).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.root())) ++entries;
  EXPECT_EQ(entries, 9u);
}

TEST(SaveAsNames, ExtensionsAndHiddenNames) {
  EXPECT_EQ(file_extension("notes.md"), "md");
  EXPECT_FALSE(file_extension(".bashrc").has_value());
  EXPECT_FALSE(file_extension("Makefile").has_value());
  EXPECT_TRUE(is_hidden_name(".x.md"));
  EXPECT_FALSE(differs_ignoring_ascii_case("MD", "md"));
  EXPECT_TRUE(differs_ignoring_ascii_case("md", "mdx"));
}

class SaveAsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = *fixture_api_state("http://127.0.0.1:9");
    id_ = store("notes.md", "ใหม่");
  }
  // A Save As result for a text file of that name, stored under the desktop id.
  std::string store(const std::string& name, const std::string& content) {
    auto items = *runtime::evidence::check_chat_buffers({{name, "เดิม"}});
    const core::Json result = {{"attached_output",
                                {{"authority", "SERVER_ATTACHED_OUTPUT"},
                                 {"name", name},
                                 {"content", content},
                                 {"source_hash", core::sha256_label("เดิม")},
                                 {"content_hash", core::sha256_label(content)},
                                 {"project_write_allowed", false},
                                 {"save_mode", "SAVE_AS"}}}};
    return *check_attached_output(outputs_, api_->workspace_id, items, result);
  }
  OutputCommandStates states() { return OutputCommandStates{projects_, api_, activity_, outputs_}; }

  std::shared_ptr<Api> api_;
  Projects projects_;
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  Outputs outputs_;
  std::string id_;
  TempProject dir_;
};

TEST_F(SaveAsCommand, InspectsSavesCancelsAndRefusesAChangedProject) {
  auto shown = inspect_attached_output(states(), id_);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["content"], "ใหม่");

  std::optional<platform::shell::SaveFileDialog> asked;
  auto cancelled = save_attached_output(states(), id_, [&](const platform::shell::SaveFileDialog& dialog) {
    asked = dialog;
    return std::optional<platform::shell::SavedFile>();
  });
  EXPECT_EQ(*cancelled, (core::Json{{"status", "CANCELLED"}}));
  EXPECT_EQ(asked->suggested_name, "notes-edited.md");
  EXPECT_EQ(asked->extension, "md");
  EXPECT_EQ(asked->title, kSaveAsTitle);
  EXPECT_FALSE((**activity_->slot.lock()).has_value());

  const std::string target = dir_.root().string() + "/out.md";
  auto saved = save_attached_output(
      states(), id_, [&](const auto&) { return std::optional(platform::shell::SavedFile{target}); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(dir_.read("out.md"), "ใหม่");

  // A Project Space opened while the dialog is open: another chat, nothing written.
  const std::string other = dir_.root().string() + "/other.md";
  auto changed = save_attached_output(states(), id_, [&](const auto&) {
    **projects_.space.lock() = *runtime::open_project_root(dir_.root().string());
    return std::optional(platform::shell::SavedFile{other});
  });
  EXPECT_EQ(changed.error(), kSaveChatChanged);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(inspect_attached_output(states(), id_).error(), kOutputNotFound);
}

TEST_F(SaveAsCommand, AnOutputWithoutExtensionOrARunningRequestNeverOpensTheDialog) {
  const auto never = [](const auto&) -> std::optional<platform::shell::SavedFile> {
    ADD_FAILURE() << "the dialog opened";
    return std::nullopt;
  };
  (*lock_api(*api_))->requests["r1"] = ActiveRequest{{}, {}, std::nullopt, core::CancellationToken(), false};
  EXPECT_EQ(save_attached_output(states(), id_, never).error(), kRequestActive);
  EXPECT_EQ(inspect_attached_output(states(), id_).error(), kRequestActive);
  (*lock_api(*api_))->requests.clear();

  const std::string bare = store("md", "x");
  EXPECT_EQ(save_attached_output(states(), bare, never).error(), kOutputNoExtension);
  EXPECT_FALSE((**activity_->slot.lock()).has_value());
}

TEST_F(SaveAsCommand, ADialogThatCannotBeShownFailsWithTheDialogMessage) {
  const SavePicker broken =
      [](const auto&) -> std::expected<std::optional<platform::shell::SavedFile>, std::string> {
    return std::unexpected(std::string("no dialog"));
  };
  EXPECT_EQ(save_attached_output(states(), id_, broken).error(), kSaveDialogFailed);
  EXPECT_FALSE((**activity_->slot.lock()).has_value());
}

}  // namespace
}  // namespace kovra::app
