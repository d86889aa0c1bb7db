#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(revert) { (void)id; (void)args; return not_implemented("revert"); }

}  // namespace kxm::methods
