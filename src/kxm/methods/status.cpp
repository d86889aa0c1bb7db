#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(status) { (void)id; (void)args; return not_implemented("status"); }

}  // namespace kxm::methods
