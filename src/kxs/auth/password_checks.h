#pragma once
// The password hashing one server process runs at once. Each scrypt run holds
// 16 MiB and one core for tens of milliseconds: a burst of logins computing
// them all together finishes no sooner than one per core would, and takes the
// memory of all of them. So at most one per core runs; the others wait their
// turn.
#include <cstddef>
#include <semaphore>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxs::auth {

class PasswordChecks {
public:
    // One at a time per core the machine has.
    PasswordChecks();
    explicit PasswordChecks(std::size_t at_once);
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // As auth::verify_password, hash_password and verify_password_of_nobody (password.h).
    bool verify(std::string_view password, std::string_view stored);
    kxlib::Result<std::string> hash(std::string_view password);
    void verify_of_nobody(std::string_view password);

private:
    template <class F> auto in_turn(F&& run);

    std::counting_semaphore<> slots_;
};

}  // namespace kxs::auth
