// OpenSSL frees its global state from an exit handler unless told not to. The task pool is never torn
// down and its threads may still run while the process exits; one that used OpenSSL (a random id, a
// hash) and ends after that clean-up has run loses its per-thread state, and a call made then would
// reach freed state. OpenSSL's state is kept until the process ends instead.
#pragma once
#include <openssl/crypto.h>

namespace kovra::core {

// Must run before anything else initialises OpenSSL: the first initialisation decides whether the
// exit handler is registered. Each translation unit that uses OpenSSL calls it from a static
// initialiser; later calls change nothing.
inline bool keep_crypto_state_until_exit() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace kovra::core
