#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(lock) { (void)id; (void)args; return not_implemented("lock"); }
KX_METHOD(unlock) { (void)id; (void)args; return not_implemented("unlock"); }

}  // namespace kxm::methods
