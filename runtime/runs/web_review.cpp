/*
 * Walks a page's text with one cursor and gathers what its tags refer to. The entry point repeats
 * a step that finds the next "<", passes over comments and nameless markup, or reads a tag name
 * and its attributes. Only a tag read through its ">" is acted on, and its attributes may then add
 * to the shared review. A script or style body is skipped after that, so the tag's own "src" still
 * counts while its body is never read as markup.
 */
#include "runtime/runs/web_review.hpp"

#include <algorithm>
#include <map>

#include "core/ascii.hpp"

namespace kovra::runtime::runs {
namespace {

using core::ascii_lower;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_tag_char(char c) { return is_alpha(c) || is_digit(c); }
// The hyphen keeps "data-src" one name, so it is not taken for "src".
bool is_attribute_char(char c) { return is_tag_char(c) || c == '-' || c == ':' || c == '_'; }


// Builds the result apart from the input, so replaced text is not searched again in the same call.
// `from` must not be empty: an empty match would never move `at` on.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at).append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

// "&amp;", then "&quot;", then "&#39;", each over the whole value.
std::string unescaped(std::string_view value) {
  std::string out(value);
  // The order shows in the result: "&amp;quot;" first becomes "&quot;" and then a plain quote.
  replace_all(out, "&amp;", "&");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

// ASCII case-insensitive search of `needle` (lower-case) from `from`.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

using Attributes = std::map<std::string, std::string, std::less<>>;

// Each step either moves `at` forward or sets `ended`, which is what makes the caller's loop
// finish.
struct Scan {
  std::string_view text;
  std::size_t at = 0;
  WebOutputReview review;
  // Kept apart from `complete`: running out of "<" ends the scan without marking the page
  // incomplete.
  bool ended = false;

  void stop_incomplete() {
    review.complete = false;
    ended = true;
  }

  // The attributes up to and including the tag's ">"; false when the text ended first.
  bool read_attributes(Attributes& attributes) {
    for (;;) {
      if (at >= text.size()) return false;
      const char c = text[at];
      if (c == '>') {
        ++at;
        return true;
      }
      // Slashes and stray bytes only separate names, so "<img/src=a>" still yields "src".
      if (is_html_space(c) || c == '/' || !is_attribute_char(c)) {
        ++at;
        continue;
      }
      const std::size_t name_start = at;
      while (at < text.size() && is_attribute_char(text[at])) ++at;
      std::string name = ascii_lower(text.substr(name_start, at - name_start));
      while (at < text.size() && is_html_space(text[at])) ++at;
      if (at >= text.size() || text[at] != '=') continue;  // no value: ignored
      ++at;
      while (at < text.size() && is_html_space(text[at])) ++at;
      if (at >= text.size()) return false;
      std::string_view value;
      if (text[at] == '"' || text[at] == '\'') {
        // Only the same quote character closes the value, so a ">" or the other quote inside
        // belongs to it.
        const std::size_t close = text.find(text[at], at + 1);
        if (close == std::string_view::npos) return false;
        value = text.substr(at + 1, close - at - 1);
        at = close + 1;
      } else {
        const std::size_t start = at;
        while (at < text.size() && !is_html_space(text[at]) && text[at] != '>') ++at;
        if (at >= text.size()) return false;
        value = text.substr(start, at - start);
      }
      // The first of two equal names wins; a later one leaves the map unchanged.
      attributes.try_emplace(std::move(name), unescaped(value));
    }
  }

  void offer(const Attributes& attributes, std::string_view name) {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return;
    const std::string& candidate = found->second;
    // The size is that of the unescaped value. Such a candidate is dropped without lowering
    // `complete`.
    if (candidate.empty() || candidate.size() > kMaxWebReferenceBytes) return;
    auto& references = review.references;
    // Checked before the limit, so a repeat on a full list does not lower `complete`.
    if (std::find(references.begin(), references.end(), candidate) != references.end()) return;
    if (references.size() < kMaxWebReferences) {
      references.push_back(candidate);
    } else {
      review.complete = false;
    }
  }

  // Compares whole tokens in any case: "alternate stylesheet" matches, while "preload" does not
  // match "modulepreload".
  static bool names_an_asset_rel(std::string_view rel) {
    std::size_t i = 0;
    while (i < rel.size()) {
      while (i < rel.size() && is_html_space(rel[i])) ++i;
      const std::size_t start = i;
      while (i < rel.size() && !is_html_space(rel[i])) ++i;
      const std::string token = ascii_lower(rel.substr(start, i - start));
      if (token == "stylesheet" || token == "modulepreload" || token == "icon") return true;
    }
    return false;
  }

  void close_tag(const std::string& tag, const Attributes& attributes) {
    if (tag == "base") {
      const auto href = attributes.find("href");
      // Even an empty href counts as the first. The value bypasses `offer`, so the reference size
      // limit does not apply to it.
      if (!review.base_href && href != attributes.end()) review.base_href = href->second;
    } else if (tag == "img" || tag == "script") {
      offer(attributes, "src");
    } else if (tag == "link") {
      const auto rel = attributes.find("rel");
      if (rel != attributes.end() && names_an_asset_rel(rel->second)) offer(attributes, "href");
    }
  }

  // One "<...": a comment, a start tag, or anything else passed over.
  void step() {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      ended = true;
      return;
    }
    if (text.substr(open).starts_with("<!--")) {
      const std::size_t close = text.find("-->", open + 4);
      if (close == std::string_view::npos) return stop_incomplete();
      at = close + 3;
      return;
    }
    std::size_t name_end = open + 1;
    while (name_end < text.size() && is_tag_char(text[name_end])) ++name_end;
    // No name follows in "</p>", "<!DOCTYPE" or "a < b". Only the "<" is passed, so a tag right
    // after it is still found.
    if (name_end == open + 1) {
      at = open + 1;
      return;
    }
    const std::string tag = ascii_lower(text.substr(open + 1, name_end - open - 1));
    at = name_end;
    Attributes attributes;
    if (!read_attributes(attributes)) return stop_incomplete();
    close_tag(tag, attributes);
    if (tag == "script" || tag == "style") {
      const std::size_t end = find_folded(text, tag == "script" ? "</script" : "</style", at);
      if (end == std::string_view::npos) return stop_incomplete();
      // Stops on the end tag itself, which the next step passes over as a "<" without a name.
      at = end;
    }
  }
};

}  // namespace

WebOutputReview review_web_output(std::string_view page) {
  Scan scan{page};
  while (!scan.ended) scan.step();
  // The move is needed because a member of a local object would otherwise be copied on return.
  return std::move(scan.review);
}

}  // namespace kovra::runtime::runs
