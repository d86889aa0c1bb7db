#pragma once
// What one server process holds of the depot beyond a single request, shared
// by its requests through their Context: the leases it holds in the metadata
// store (and renews), which upload pins and have-list guards are made of;
// and the turns of the password checks its logins run.
#include <memory>

#include "kxs/auth/password_checks.h"

#include "kxs/depot/have_guard.h"
#include "kxs/depot/lease_keeper.h"
#include "kxs/depot/upload_pins.h"

namespace kxs::depot {

class Depot {
public:
    static kxlib::Result<std::unique_ptr<Depot>> open(store::MetaStore& meta, LeaseTimes times) {
        auto leases = KX_TRY(LeaseKeeper::open(meta, times));
        return std::unique_ptr<Depot>(new Depot(std::move(leases)));
    }

    LeaseKeeper& leases() { return *leases_; }
    HaveGuards& have_guards() { return have_guards_; }
    UploadPins pins() { return UploadPins(*leases_); }
    auth::PasswordChecks& password_checks() { return password_checks_; }

private:
    explicit Depot(std::unique_ptr<LeaseKeeper> leases) : leases_(std::move(leases)), have_guards_(*leases_) {}
    std::unique_ptr<LeaseKeeper> leases_;
    HaveGuards have_guards_;
    auth::PasswordChecks password_checks_;
};

}  // namespace kxs::depot
