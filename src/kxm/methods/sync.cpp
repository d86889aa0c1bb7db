#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(sync) { (void)id; (void)args; return not_implemented("sync"); }

}  // namespace kxm::methods
