#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(connect) { (void)id; (void)args; return not_implemented("connect"); }
KX_METHOD(login) { (void)id; (void)args; return not_implemented("login"); }
KX_METHOD(logout) { (void)id; (void)args; return not_implemented("logout"); }
KX_METHOD(unlock_login) { (void)id; (void)args; return not_implemented("unlock_login"); }
KX_METHOD(info) { (void)id; (void)args; return not_implemented("info"); }

}  // namespace kxm::methods
