#pragma once
// The memory that requests being read or served hold, capped for the whole
// server. A request's memory beyond its first `small` bytes counts as large,
// and large memory may use the cap only up to `reserve` short of it, so that
// small requests (nearly every one) still find room while a few large ones
// fill up.
#include <cstddef>

namespace kxs::service {

class PendingBudget {
public:
    PendingBudget(std::size_t cap, std::size_t small, std::size_t reserve);

    // Whether a request holding `held` bytes may hold `more`; if so, they are taken.
    bool take(std::size_t held, std::size_t more);
    // A request holding `held` bytes is done with them.
    void give_back(std::size_t held);

    std::size_t used() const { return used_; }
    std::size_t peak() const { return peak_; }

private:
    std::size_t large_part(std::size_t held) const { return held > small_ ? held - small_ : 0; }

    std::size_t cap_;
    std::size_t small_;
    std::size_t large_cap_;
    std::size_t used_ = 0;
    std::size_t large_used_ = 0;
    std::size_t peak_ = 0;
};

}  // namespace kxs::service
