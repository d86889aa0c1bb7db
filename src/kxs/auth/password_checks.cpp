/*
 * Runs password hashing and verification behind a counting semaphore, so no more than the
 * configured number run at once. Callers beyond that block in acquire until a slot is released.
 */
#include "kxs/auth/password_checks.h"

#include <algorithm>
#include <thread>

#include "kxs/auth/password.h"

namespace kxs::auth {

// hardware_concurrency returns 0 when it cannot tell, hence the floor of 1.
PasswordChecks::PasswordChecks() : PasswordChecks(std::max(1u, std::thread::hardware_concurrency())) {}

PasswordChecks::PasswordChecks(std::size_t at_once)
    : slots_(static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, at_once))) {}

template <class F> auto PasswordChecks::in_turn(F&& run) {
    slots_.acquire();
    // The guard's destructor releases the slot even when run throws, so a slot is not lost.
    struct Release {
        std::counting_semaphore<>& slots;
        ~Release() { slots.release(); }
    } release{slots_};
    return run();
}

bool PasswordChecks::verify(std::string_view password, std::string_view stored) {
    return in_turn([&] { return verify_password(password, stored); });
}

kxlib::Result<std::string> PasswordChecks::hash(std::string_view password) {
    return in_turn([&] { return hash_password(password); });
}

void PasswordChecks::verify_of_nobody(std::string_view password) {
    in_turn([&] { verify_password_of_nobody(password); });
}

}  // namespace kxs::auth
