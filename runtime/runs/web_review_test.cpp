/*
 * Checks the page review from outside, through its one public function. A table of small pages
 * covers quoting, entities, duplicates, limits and text that ends too early, comparing both the
 * references and the completeness flag. Separate tests cover the choice of base address and a very
 * large malformed page.
 */
#include "runtime/runs/web_review.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::runs {
namespace {

using List = std::vector<std::string>;

// `name` is only for the failure trace; `references` must match in order as well as in content.
struct Case {
  const char* name;
  std::string page;
  List references;
  bool complete;
};

TEST(WebReview, CollectsTheAssetReferencesOfAPage) {
  std::string thirteen, twelve_same;
  // One image more than the limit of 12, so i0.png to i11.png are kept and i12.png only lowers
  // `complete`.
  for (int i = 0; i < 13; ++i) thirteen += "<img src=\"i" + std::to_string(i) + ".png\">";
  for (int i = 0; i < 12; ++i) twelve_same += "<img src=\"same.png\">";
  List first_twelve;
  for (int i = 0; i < 12; ++i) first_twelve.push_back("i" + std::to_string(i) + ".png");
  const Case cases[] = {
      {"doctype, icon sheet and two scripts",
       "<!DOCTYPE html><link rel=\"stylesheet icon\" href=\"a.css\"><script src=\"b.js\"></script>"
       "<script src='c.js'></script>",
       {"a.css", "b.js", "c.js"},
       true},
      {"upper case, first duplicate wins", "<IMG SRC=\"x.png\" src=\"y.png\">", {"x.png"}, true},
      {"entities", "<img src=\"a&amp;b&amp;quot;.png\">", {"a&b\".png"}, true},
      {"unquoted keeps its slash, quoted holds >",
       "<img src=a.png/><img src=\"b>c.png\">",
       {"a.png/", "b>c.png"},
       true},
      {"preload is not an asset, alternate stylesheet is",
       "<link rel=preload href=p.js><link rel=\"alternate stylesheet\" href=s.css>",
       {"s.css"},
       true},
      {"comment and script text hide tags",
       "<!-- <img src=c.png> --><script>if (a < b) x = '<img src=s.png>'</script><img src=ok.png>",
       {"ok.png"},
       true},
      {"script without its end", "<img src=a.png><script>var x = 1;", {"a.png"}, false},
      {"thirteen distinct images", thirteen, first_twelve, false},
      {"the same image twelve times", twelve_same, {"same.png"}, true},
      {"too long and empty sources", "<img src=\"" + std::string(2049, 'a') + "\"><img src=\"\">", {}, true},
      {"unterminated comment", "<img src=a.png><!-- open", {"a.png"}, false},
      {"unterminated tag", "<img src=a.png><img src=\"b.png\"", {"a.png"}, false},
      {"unterminated quoted value", "<img src=\"b.png>", {}, false},
      {"unquoted value at the end", "<img src=b.png", {}, false},
      {"not UTF-8 bytes pass through", "<img src=\"\xff\xfe.png\">\xc3", {"\xff\xfe.png"}, true},
      {"a lone < and an end tag", "a < b </p> <", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WebOutputReview review = review_web_output(c.page);
    EXPECT_EQ(review.references, c.references);
    // Checked on its own because equal lists can differ here: an over-long source and an
    // unterminated quote both give no references, but only the second is incomplete.
    EXPECT_EQ(review.complete, c.complete);
  }
}

TEST(WebReview, TakesTheFirstBaseThatHasAnHref) {
  // The first base has no href and is passed over, and "/two/" comes too late to replace "/one/".
  EXPECT_EQ(review_web_output("<base target=x><base href=\"/one/\"><base href=\"/two/\">").base_href,
            "/one/");
  EXPECT_FALSE(review_web_output("<img src=a.png>").base_href.has_value());
}

TEST(WebReview, AHugeHostilePageEndsWithinItsLimits) {
  // A very long attribute value and a run of unterminated tags: one pass, no reference over 2 KiB.
  std::string page = "<img src=\"" + std::string(300'000, 'x') + "\"><img alt=" + std::string(300'000, '<');
  // None of these pieces has a ">", so they all fall inside the second image's tag: its unquoted
  // "alt" runs to the first space, and the rest is read as more attributes until the text ends.
  for (int i = 0; i < 10'000; ++i) page += "<a b=\"c\" ";
  const WebOutputReview review = review_web_output(page);
  EXPECT_TRUE(review.references.empty());
  // This comes from the unfinished tag; the 300,000-byte source before it is dropped without
  // lowering the flag.
  EXPECT_FALSE(review.complete);
}

}  // namespace
}  // namespace kovra::runtime::runs
