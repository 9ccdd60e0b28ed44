/*
 * Turns one web fragment into its JSON object, writing optional members when they hold a value and
 * the two search times according to kind.
 */
#include "runtime/web/capture_types.hpp"

namespace kovra::runtime::web {

core::Json to_json(const WebFragment& fragment) {
  core::Json out = core::Json::object();
  out["id"] = fragment.id;
  out["label"] = fragment.label;
  out["kind"] = fragment.kind;
  out["url"] = fragment.url;
  if (fragment.content) out["content"] = *fragment.content;
  if (fragment.image)
    out["image"] = core::Json{{"name", fragment.image->name},
                              {"mime_type", fragment.image->mime_type},
                              {"data", fragment.image->data}};
  // Chosen by kind, so a search excerpt without a publication date still gets published_at, as
  // null.
  if (fragment.kind == kFragmentSearchExcerpt) {
    out["published_at"] = fragment.published_at ? core::Json(*fragment.published_at) : core::Json(nullptr);
    out["retrieved_at_ms"] = fragment.retrieved_at_ms;
  }
  return out;
}

}  // namespace kovra::runtime::web
