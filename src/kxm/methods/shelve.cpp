#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(shelve_add) { (void)id; (void)args; return not_implemented("shelve_add"); }
KX_METHOD(shelve_query) { (void)id; (void)args; return not_implemented("shelve_query"); }
KX_METHOD(shelve_delete) { (void)id; (void)args; return not_implemented("shelve_delete"); }
KX_METHOD(shelve_get) { (void)id; (void)args; return not_implemented("shelve_get"); }

}  // namespace kxm::methods
