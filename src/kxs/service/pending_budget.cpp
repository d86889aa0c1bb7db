/*
 * Charges request memory against one overall cap, and charges the part of each request past
 * `small` against a second, lower large cap.
 */
#include "kxs/service/pending_budget.h"

#include <algorithm>

namespace kxs::service {

PendingBudget::PendingBudget(std::size_t cap, std::size_t small, std::size_t reserve)
    : cap_(cap), small_(small), large_cap_(cap - std::min(reserve, cap)) {}

bool PendingBudget::take(std::size_t held, std::size_t more) {
    if (more > cap_ - used_) return false;
    // With small 100, held 80 and more 50, only the 30 bytes past 100 count as large.
    const std::size_t large_more = large_part(held + more) - large_part(held);
    if (large_more > large_cap_ - large_used_) return false;
    used_ += more;
    large_used_ += large_more;
    peak_ = std::max(peak_, used_);
    return true;
}

void PendingBudget::give_back(std::size_t held) {
    used_ -= std::min(held, used_);
    large_used_ -= std::min(large_part(held), large_used_);
}

}  // namespace kxs::service
