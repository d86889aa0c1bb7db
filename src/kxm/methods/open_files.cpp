#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(add) { (void)id; (void)args; return not_implemented("add"); }
KX_METHOD(edit) { (void)id; (void)args; return not_implemented("edit"); }
KX_METHOD(delete_) { (void)id; (void)args; return not_implemented("delete"); }
KX_METHOD(pending) { (void)id; (void)args; return not_implemented("pending"); }

}  // namespace kxm::methods
