#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(ls) { (void)id; (void)args; return not_implemented("ls"); }
KX_METHOD(find) { (void)id; (void)args; return not_implemented("find"); }
KX_METHOD(history) { (void)id; (void)args; return not_implemented("history"); }

}  // namespace kxm::methods
