#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(erase) { (void)id; (void)args; return not_implemented("erase"); }

}  // namespace kxm::methods
