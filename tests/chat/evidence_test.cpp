// Chat evidence through the real dispatcher against the fixture service: files picked in the dialog
// and a buffer from the page join one draft, the draft goes with an intent analysis in the document
// wrappers, and releasing it lets the next attach in; drops and pastes take the same road.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/activity.hpp"
#include "app/entry.hpp"
#include "app/evidence/attach.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/evidence/evidence_files.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::ChatBinding;

// The PNG signature followed by plain text, so it passes for a PNG by its leading bytes but is no
// decodable image. Tests append a character to it when they need files with different bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n") + "pixels";

// The cast keeps each element in 0 to 255: where char is signed, the first byte of kPng (0x89)
// would otherwise become -119 instead of 137.
Json byte_array(std::string_view bytes) {
  Json out = Json::array();
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

class ChatEvidenceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here leaves SetUp and skips the test body, so page_ is never used while
    // null. The service must be up before its origin is handed to the page.
    ASSERT_TRUE(service_.start().has_value());
    service_.route(std::string(fixture::kContextPrepareRoute),
                   fixture::context_preparer(ChatBinding::kBound));
    service_.route(std::string(fixture::kDocumentsInspectRoute),
                   fixture::document_reader(ChatBinding::kBound));
    service_.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(ChatBinding::kBound));
    project_.write("main.py", "print('hi')\n");
    // The memory folder lies outside the project root, so what the page stores there does not land
    // in the folder that open_project scans.
    page_ = std::make_unique<ChatPage>(service_.origin(), project_.outside() / "memory");
    page_->open_project(project_.root());
  }
  // A file outside the project, as a user picks one from anywhere.
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = project_.outside() / "picked" / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. Binary mode stops line-ending translation, which would alter sizes and
    // hashes. Calling again with the same name overwrites the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Every call needs a fresh id: the page keeps replies in a map by id, so a reused one would
  // return the earlier reply at once.
  std::pair<bool, Json> call(const std::string& command, Json args = Json::object()) {
    return page_->call(++call_, command, std::move(args));
  }
  std::vector<std::string> names(const Json& update) {
    std::vector<std::string> out;
    for (const Json& item : update["evidence"]["items"]) out.push_back(item["path"]);
    return out;
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  // Declared after the service and the project, so it is destroyed first: its pool waits for
  // running commands while both still exist.
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
};

TEST_F(ChatEvidenceCommands, PickedFilesAndABufferTravelInTheirWrappersAndReleaseFreesTheDraft) {
  const std::string note = "# ขอบเขตงาน\nเพิ่มปุ่ม";
  page_->app.picked_files = std::vector<std::string>{file("notes.md", note), file("shot.png", kPng)};
  auto [picked_ok, picked] = call("pick_chat_evidence");
  ASSERT_TRUE(picked_ok) << picked.dump();
  EXPECT_EQ(picked["projectId"], page_->project_id());
  EXPECT_EQ(names(picked), (std::vector<std::string>{"notes.md", "shot.png"}));
  EXPECT_EQ(picked["evidence"]["items"][1]["previewUrl"],
            "data:image/png;base64," + core::base64_encode(kPng));
  EXPECT_EQ(page_->app.last_dialog->folder, project_.root().string());
  EXPECT_EQ(page_->app.last_dialog->title, kPickEvidenceTitle);

  auto [pasted_ok, pasted] =
      call("attach_chat_buffers",
           {{"files", Json::array({{{"name", "pasted.png"}, {"data", byte_array(kPng + "2")}}})}});
  ASSERT_TRUE(pasted_ok) << pasted.dump();
  // The update lists the whole draft in the order of joining, not just the file this call added.
  EXPECT_EQ(names(pasted), (std::vector<std::string>{"notes.md", "shot.png", "pasted.png"}));
  const std::string id = pasted["id"];
  // The id from the first pick is out of date once the paste has joined, so the removal is refused
  // and notes.md still goes out with the request below.
  EXPECT_EQ(call("remove_chat_evidence", {{"id", picked["id"]}, {"path", "notes.md"}}).second,
            std::string(kEvidenceRemoved));

  const Json body = {{"project_id", page_->project_id()},
                     {"evidence_id", id},
                     {"message", "เพิ่มปุ่มบันทึก"},
                     {"web_enabled", false}};
  // The id is taken by hand because post_args needs the same number for its channel, and call()
  // would draw another one.
  const std::uint64_t post = ++call_;
  auto [posted_ok, posted] =
      page_->call(post, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, post));
  ASSERT_TRUE(posted_ok) << posted.dump();

  const auto requests = service_.requests();
  // This counts everything since the service started, so attaching has sent nothing beyond these
  // three. It is fatal because the list is indexed below.
  ASSERT_EQ(requests.size(), 3u);
  const Json inspected = Json::parse(requests[1].body);
  EXPECT_EQ(requests[1].path, fixture::kDocumentsInspectRoute);
  // Only the text file appears here, with a marker line before its content; the two images are
  // absent. Dumping the text through Json escapes its newlines so that it can be spliced into the
  // literal.
  EXPECT_EQ(inspected["user_references"],
            Json::parse(R"([{"content":)" + Json("KOVRA-DOCUMENT-TEXT-1\n" + note).dump() +
                        R"(,"name":"notes.md"}])"));
  const Json analysed = Json::parse(requests[2].body);
  ASSERT_EQ(analysed["user_evidence"].size(), 3u);
  // Size and hash are those of the file itself, without the marker line. The size is in bytes: 18
  // Thai code points at 3 each, plus "# " and a newline, make 57.
  EXPECT_EQ(analysed["user_evidence"][0], (Json{{"bytes", note.size()},
                                                {"content_hash", core::sha256_label(note)},
                                                {"mime_type", "text/plain"},
                                                {"name", "notes.md"}}));
  EXPECT_EQ(analysed["user_evidence"][2]["name"], "pasted.png");
  // The draft's id stays local: the page sent it in the body, and the service gets the
  // user_evidence list instead.
  EXPECT_FALSE(analysed.contains("evidence_id"));

  // Bound: nothing more may join until the page releases it.
  page_->app.picked_files = std::vector<std::string>{file("more.png", kPng + "3")};
  EXPECT_EQ(call("pick_chat_evidence").second, std::string(kEvidenceBoundNoAdd));
  EXPECT_EQ(call("release_chat_evidence", {{"id", id}}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_FALSE((**page_->states.drafts->bound.lock()).has_value());
  // The refused pick did not use up picked_files, so the same more.png is offered again. Releasing
  // unbinds the draft but keeps its items, hence four names.
  auto [again_ok, again] = call("pick_chat_evidence");
  ASSERT_TRUE(again_ok) << again.dump();
  EXPECT_EQ(names(again), (std::vector<std::string>{"notes.md", "shot.png", "pasted.png", "more.png"}));
}

TEST_F(ChatEvidenceCommands, AFileChangedAfterItWasPickedStopsTheRequest) {
  const std::string path = file("notes.md", "เดิม");
  page_->app.picked_files = std::vector<std::string>{path};
  const std::string id = call("pick_chat_evidence").second["id"];
  // Rewrites the same path after the pick, so both length (12 to 21 bytes) and hash differ from
  // what was attached.
  std::ofstream(path, std::ios::binary) << "แก้แล้ว";
  const Json body = {
      {"project_id", page_->project_id()}, {"evidence_id", id}, {"message", "m"}, {"web_enabled", false}};
  const std::uint64_t post = ++call_;
  auto [ok, error] =
      page_->call(post, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, post));
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "INVALID_INPUT");
  EXPECT_EQ(error["message"], runtime::evidence::kMsgChangedSinceAttached);
  EXPECT_EQ(error["outcome"], "not_sent");
  // Earlier requests of the same post are allowed; only the analysis itself must not have gone
  // out.
  for (const auto& request : service_.requests()) EXPECT_NE(request.path, fixture::kAnalyzeRoute);
}

TEST_F(ChatEvidenceCommands, CancelsBusySlotsCountsAndBadBuffersLeaveTheDraftAlone) {
  EXPECT_EQ(call("pick_chat_evidence"), (std::pair<bool, Json>{true, nullptr}));   // the dialog cancelled
  EXPECT_EQ(call("paste_chat_evidence"), (std::pair<bool, Json>{true, nullptr}));  // no file list
  EXPECT_EQ(call("attach_chat_buffers", {{"files", Json::array()}}).second, std::string(kAttachCount));
  // The name and data are well formed, so the unknown key "type" is what gets the entry refused.
  const std::string extra = call("attach_chat_buffers",
                                 {{"files", Json::array({{{"name", "a.md"}, {"data", {1}}, {"type", "x"}}})}})
                                .second;
  EXPECT_TRUE(extra.starts_with("invalid args `files`")) << extra;
  // None of the calls so far has created a draft, and the activity slot is empty again after them.
  EXPECT_EQ((*page_->states.drafts->drafts.lock())->size(), 0u);
  EXPECT_FALSE((**page_->states.activity->slot.lock()).has_value());

  // A pair [name, data] is accepted in place of the object.
  auto [pair_ok, pair] =
      call("attach_chat_buffers", {{"files", Json::array({Json::array({"a.md", byte_array("x")})})}});
  ASSERT_TRUE(pair_ok) << pair.dump();

  // Takes the activity slot directly, so the pick below finds another activity running without a
  // real project being opened.
  auto busy = begin_activity(page_->states.activity, kActivityOpenProject);
  ASSERT_TRUE(busy.has_value());
  page_->app.picked_files = std::vector<std::string>{file("b.png", kPng)};
  // The refusal names both the running activity (opening a project) and the one that has to wait
  // (choosing documents, code or images).
  EXPECT_EQ(call("pick_chat_evidence").second,
            "กำลัง เปิดโปรเจกต์ กรุณาหยุดหรือรอให้เสร็จก่อน เลือกเอกสาร โค้ด หรือรูปภาพ");
}

TEST_F(ChatEvidenceCommands, ADialogOrClipboardThatCannotAnswerGivesTheCommandsMessage) {
  // An error from the dialog or clipboard is not a cancel: a cancel replies ok with null, while
  // this replies not ok with the command's own message.
  page_->app.unavailable = true;
  EXPECT_EQ(call("pick_chat_evidence"), (std::pair<bool, Json>{false, std::string(kPickFailed)}));
  EXPECT_EQ(call("paste_chat_evidence"), (std::pair<bool, Json>{false, std::string(kClipboardNotReady)}));
  EXPECT_EQ((*page_->states.drafts->drafts.lock())->size(), 0u);
  EXPECT_FALSE((**page_->states.activity->slot.lock()).has_value());
}

TEST_F(ChatEvidenceCommands, APasteOfAFileListAttachesItAsADropWould) {
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i)
    five.push_back("file://" + file("p" + std::to_string(i) + ".png", kPng + char('a' + i)));
  page_->app.clipboard_uris = five;
  EXPECT_EQ(call("paste_chat_evidence").second, std::string(kAttachCount));
  page_->app.clipboard_uris = {"https://example.invalid/x.png"};
  EXPECT_EQ(call("paste_chat_evidence").second, std::string(kClipboardBadName));
  page_->app.clipboard_uris = {five[0], five[1]};
  auto [ok, update] = call("paste_chat_evidence");
  ASSERT_TRUE(ok) << update.dump();
  // Exactly two names also show that the two refused pastes left nothing in the draft.
  EXPECT_EQ(names(update), (std::vector<std::string>{"p0.png", "p1.png"}));
}

TEST_F(ChatEvidenceCommands, ADropSendsLoadingThenTheUpdateOrTheError) {
  on_files_dropped(page_->states, page_->app, {file("drop.md", "dropped")}, page_->pool);
  // The drop is handled on the pool, so the test has to wait. wait_events returns all events since
  // the start, which is why the second drop waits for four and reads indexes 2 and 3.
  auto events = page_->app.wait_events(2);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"chat-evidence-update", {{"loading", true}}}));
  EXPECT_EQ(events[1].first, "chat-evidence-update");
  EXPECT_EQ(names(events[1].second["selected"]), (std::vector<std::string>{"drop.md"}));

  // One path repeated five times is still refused for its count, so duplicates are not merged
  // before counting.
  std::vector<std::string> five(5, file("x.png", kPng));
  on_files_dropped(page_->states, page_->app, five, page_->pool);
  events = page_->app.wait_events(4);
  EXPECT_EQ(events[2].second, (Json{{"loading", true}}));
  EXPECT_EQ(events[3].second, (Json{{"error", kAttachCount}}));
}

}  // namespace
}  // namespace kovra::app::testing
