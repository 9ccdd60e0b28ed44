// The evidence draft: its id changes with every change, one draft at a time, a bound draft cannot be
// changed, and the three commands refuse while a request is active.
#include "app/evidence/drafts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/projects/projects.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using runtime::evidence::Buffer;
using runtime::evidence::EvidenceItem;

// Dereferences the check's result without testing it, so pass only lists that the check accepts.
std::vector<EvidenceItem> buffers(std::vector<Buffer> list) {
  return *runtime::evidence::check_chat_buffers(std::move(list));
}
// The eight-byte PNG signature and 16 fill bytes, 24 in all; another fill character gives another
// content.
std::string png(char fill) { return std::string("\x89PNG\r\n\x1a\n") + std::string(16, fill); }

// Each test gets a fresh fixture object, so no draft or binding carries over. Setup opens no
// Project Space, so the current project is the desktop id until a test opens one.
class EvidenceDrafts : public ::testing::Test {
 protected:
  void SetUp() override { api_ = *fixture_api_state("http://127.0.0.1:9"); }
  std::string desktop_id() const { return api_->workspace_id; }
  // Throws on a refusal, which fails the running test, and otherwise returns the new draft's id.
  std::string add(std::vector<EvidenceItem> items, const std::string& key) {
    auto update = add_chat_evidence(drafts_, key, std::move(items));
    if (!update) throw std::runtime_error(update.error());
    return (*update)["id"].get<std::string>();
  }
  std::size_t draft_count() { return (*drafts_.drafts.lock())->size(); }
  // Puts one entry in the Api state's request table; that alone makes ensure_no_active_request
  // refuse with kRequestActive.
  void start_request() {
    (*lock_api(*api_))->requests["r1"] =
        ActiveRequest{{}, {}, std::nullopt, core::CancellationToken(), false};
  }

  std::shared_ptr<Api> api_;
  Projects projects_;
  Drafts drafts_;
};

TEST_F(EvidenceDrafts, EveryAddMakesANewIdAndMergesOnlyTheSameProject) {
  auto first = *add_chat_evidence(drafts_, "project-a", buffers({{"a.png", png('a')}}));
  const std::string id1 = first["id"];
  // The page sees these members and nothing else of an item (an image's preview is its own).
  std::vector<std::string> keys;
  for (const auto& [key, value] : first["evidence"]["items"][0].items()) keys.push_back(key);
  // OrderedJson keeps insertion order, so this checks the order of the members as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "contentHash", "mimeType", "bytes", "previewUrl"}));
  EXPECT_EQ(first["projectId"], "project-a");

  const std::string id2 = add(buffers({{"notes.md", "# x"}}), "project-a");
  EXPECT_NE(id1, id2);
  EXPECT_EQ((*drafts_.drafts.lock())->at(id2).items.size(), 2u);
  // The current project is the desktop, not project-a, yet the answer is kEvidenceRemoved, since
  // the id is looked up before the project is compared.
  EXPECT_EQ(remove_chat_evidence(drafts_, projects_, api_, id1, "a.png").error(), kEvidenceRemoved);
  EXPECT_EQ(bind_chat_evidence(drafts_, id1, "project-a", std::nullopt).error(), kEvidenceGone);

  // A limit broken by the merge leaves the draft and its id as they were.
  EXPECT_EQ(add_chat_evidence(drafts_, "project-a", buffers({{"other.md", "y"}})).error(),
            runtime::evidence::kMsgTotals);
  EXPECT_TRUE((*drafts_.drafts.lock())->contains(id2));

  // Another project: only the new items, and the old draft is gone.
  const std::string id3 = add(buffers({{"b.png", png('b')}}), "project-b");
  EXPECT_EQ(draft_count(), 1u);
  EXPECT_EQ((*drafts_.drafts.lock())->at(id3).items.size(), 1u);
}

TEST_F(EvidenceDrafts, ABoundDraftRefusesAddsAndItsRemovalUntilReleasedOrCleared) {
  const std::string id = add(buffers({{"a.png", png('a')}, {"n.md", "x"}}), "project-a");
  EXPECT_EQ(bind_chat_evidence(drafts_, id, "project-b", std::nullopt).error(), kEvidenceOtherProject);
  ASSERT_TRUE(bind_chat_evidence(drafts_, id, "project-a", std::nullopt).has_value());
  // The refusal does not depend on the project: adding for project-b would drop project-a's bound
  // draft.
  EXPECT_EQ(add_chat_evidence(drafts_, "project-b", buffers({{"b.png", png('b')}})).error(),
            kEvidenceBoundNoAdd);

  // The draft is also not the desktop's, but the binding is checked first, so kEvidenceBound wins
  // over kEvidenceWrongProject.
  EXPECT_EQ(remove_chat_evidence(drafts_, projects_, api_, id, "a.png").error(), kEvidenceBound);
  ASSERT_TRUE(release_chat_evidence(drafts_, api_, id).has_value());
  EXPECT_FALSE((**drafts_.bound.lock()).has_value());
  EXPECT_TRUE((*drafts_.drafts.lock())->contains(id));  // release keeps the draft

  ASSERT_TRUE(bind_chat_evidence(drafts_, id, "project-a", std::nullopt).has_value());
  ASSERT_TRUE(clear_chat_evidence(drafts_, api_, id).has_value());
  EXPECT_EQ(draft_count(), 0u);
  // Passes on two grounds: clear reset the binding, and a binding to a draft no longer in the
  // table would not refuse an add.
  EXPECT_TRUE(add_chat_evidence(drafts_, "project-a", buffers({{"b.png", png('b')}})).has_value());
  // Unknown ids are ignored by clear and release.
  EXPECT_TRUE(clear_chat_evidence(drafts_, api_, "gone").has_value());
  EXPECT_TRUE(release_chat_evidence(drafts_, api_, "gone").has_value());
}

TEST_F(EvidenceDrafts, RemoveWorksOnTheCurrentProjectsDraftByExactPath) {
  const std::string id = add(buffers({{"a.png", png('a')}, {"n.md", "x"}}), desktop_id());
  // Paths must match in case too. The refusal leaves the draft and its id, so the next call can
  // use the same id.
  EXPECT_EQ(remove_chat_evidence(drafts_, projects_, api_, id, "A.png").error(), kEvidenceNoSuchItem);
  auto update = remove_chat_evidence(drafts_, projects_, api_, id, "a.png");
  ASSERT_TRUE(update.has_value());
  const std::string next = (*update)["id"];
  EXPECT_NE(next, id);
  EXPECT_EQ((*update)["projectId"], desktop_id());
  EXPECT_EQ((*update)["evidence"]["items"].size(), 1u);
  // Two items minus a.png leaves n.md; removing that too stores no draft, hence null and a count
  // of 0.
  auto last = remove_chat_evidence(drafts_, projects_, api_, next, "n.md");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->is_null());
  EXPECT_EQ(draft_count(), 0u);

  // Opening a Project Space makes a desktop draft another project's.
  runtime::testing::TempProject project;
  const std::string kept = add(buffers({{"a.png", png('a')}}), desktop_id());
  **projects_.space.lock() = *runtime::open_project_root(project.root().string());
  EXPECT_EQ(remove_chat_evidence(drafts_, projects_, api_, kept, "a.png").error(), kEvidenceWrongProject);
  const std::string open_id = (**projects_.space.lock())->id;
  EXPECT_EQ(current_project_space(projects_, api_)->key, open_id);
}

TEST_F(EvidenceDrafts, TheCommandsRefuseWhileARequestIsActiveAndChangeNothing) {
  const std::string id = add(buffers({{"a.png", png('a')}}), desktop_id());
  // Bound before the request starts, so a clear or release that got past the gate would show in
  // the two checks at the end.
  ASSERT_TRUE(bind_chat_evidence(drafts_, id, desktop_id(), std::nullopt).has_value());
  start_request();
  // The gate comes before the binding check, so the answer is not kEvidenceBound.
  EXPECT_EQ(remove_chat_evidence(drafts_, projects_, api_, id, "a.png").error(), kRequestActive);
  EXPECT_EQ(clear_chat_evidence(drafts_, api_, id).error(), kRequestActive);
  EXPECT_EQ(release_chat_evidence(drafts_, api_, id).error(), kRequestActive);
  EXPECT_EQ(draft_count(), 1u);
  EXPECT_EQ(**drafts_.bound.lock(), id);
}

TEST_F(EvidenceDrafts, BrokenLocksGiveTheirMessages) {
  const std::string id = add(buffers({{"a.png", png('a')}}), "p");
  try {
    // The guard needs a name so that it is still held when the exception unwinds through it; that
    // breaks the Guarded, and later locks fail.
    auto held = drafts_.bound.lock();
    throw std::runtime_error("fault while bound");
  } catch (const std::runtime_error&) {
  }
  // Only the binding is broken so far: add gets the table and then fails at the binding.
  EXPECT_EQ(add_chat_evidence(drafts_, "p", buffers({{"b.png", png('b')}})).error(), kEvidenceDraftNotReady);
  EXPECT_EQ(release_chat_evidence(drafts_, api_, id).error(), kEvidenceDraftNotReady);
  try {
    auto held = drafts_.drafts.lock();
    throw std::runtime_error("fault while held");
  } catch (const std::runtime_error&) {
  }
  // Now both are broken, and add and bind report the table because they lock it first.
  EXPECT_EQ(add_chat_evidence(drafts_, "p", {}).error(), kEvidenceCacheNotReady);
  EXPECT_EQ(bind_chat_evidence(drafts_, id, "p", std::nullopt).error(), kEvidenceCacheNotReady);
  // Clear locks the table first too, but reports that failure with the draft message.
  EXPECT_EQ(clear_chat_evidence(drafts_, api_, id).error(), kEvidenceDraftNotReady);
}

}  // namespace
}  // namespace kovra::app
