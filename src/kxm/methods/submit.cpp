#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(submit) { (void)id; (void)args; return not_implemented("submit"); }

}  // namespace kxm::methods
