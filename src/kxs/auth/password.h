#pragma once
// Password hashes: scrypt with a random salt, kept as
// "scrypt$N$r$p$<salt hex>$<hash hex>" so the cost can be raised later.
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxs::auth {

kxlib::Result<std::string> hash_password(std::string_view password);
// False for a wrong password or a hash text of another form.
bool verify_password(std::string_view password, std::string_view stored);
// Takes as long as verify_password does on a current hash, for a login whose
// user does not exist: the time taken does not tell that it does not.
void verify_password_of_nobody(std::string_view password);

}  // namespace kxs::auth
