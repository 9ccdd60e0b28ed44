// Uses the hashing and random-id helpers on a thread that ends only while the process exits: after
// every exit handler registered later than this program's own has run (OpenSSL registers its own at
// its first use unless told not to), as a thread of the task pool may. Under the leak checker the
// program exits 0 only if nothing that thread made was lost.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/hash.hpp"
#include "core/ids.hpp"

namespace {

std::thread worker;
std::atomic<bool> used{false};
std::atomic<bool> exiting{false};

void end_worker() {
  exiting = true;
  exiting.notify_all();
  if (worker.joinable()) worker.join();
}

}  // namespace

int main() {
  std::atexit(end_worker);  // before the helpers' first use: it runs after any handler they add
  worker = std::thread([] {
    const bool made = !kovra::core::new_uuid_v4().empty() && !kovra::core::sha256_hex("kovra").empty();
    used = made;
    used.notify_all();
    exiting.wait(false);
  });
  used.wait(false);
  return 0;
}
