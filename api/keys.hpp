// The keys of one server request. Both are secrets: the Kovra key travels only in the key header,
// and neither may come back out through an answer, an error body or streamed text.
#pragma once
#include "core/secret.hpp"

namespace kovra::api {

struct RequestKeys {
  core::SecretString kovra_key;
  core::SecretString provider_key;  // empty when the request needs none
};

}  // namespace kovra::api
