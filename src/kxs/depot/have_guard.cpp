#include "kxs/depot/have_guard.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace kxs {
namespace {

std::mutex busy_mutex;
std::condition_variable busy_changed;
std::unordered_set<std::int64_t> busy;

}  // namespace

HaveGuard::HaveGuard(std::int64_t workspace_id) : workspace_id_(workspace_id) {
    std::unique_lock lock(busy_mutex);
    busy_changed.wait(lock, [&] { return !busy.contains(workspace_id); });
    busy.insert(workspace_id);
}

HaveGuard::~HaveGuard() {
    {
        std::lock_guard lock(busy_mutex);
        busy.erase(workspace_id_);
    }
    busy_changed.notify_all();
}

void wait_have_settled(std::int64_t workspace_id) {
    std::unique_lock lock(busy_mutex);
    busy_changed.wait(lock, [&] { return !busy.contains(workspace_id); });
}

}  // namespace kxs
