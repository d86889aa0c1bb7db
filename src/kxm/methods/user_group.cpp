#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(user_add) { (void)id; (void)args; return not_implemented("user_add"); }
KX_METHOD(user_delete) { (void)id; (void)args; return not_implemented("user_delete"); }
KX_METHOD(user_edit) { (void)id; (void)args; return not_implemented("user_edit"); }
KX_METHOD(user_query) { (void)id; (void)args; return not_implemented("user_query"); }
KX_METHOD(user_list) { (void)id; (void)args; return not_implemented("user_list"); }
KX_METHOD(group_add) { (void)id; (void)args; return not_implemented("group_add"); }
KX_METHOD(group_delete) { (void)id; (void)args; return not_implemented("group_delete"); }
KX_METHOD(group_edit) { (void)id; (void)args; return not_implemented("group_edit"); }
KX_METHOD(group_query) { (void)id; (void)args; return not_implemented("group_query"); }
KX_METHOD(group_list) { (void)id; (void)args; return not_implemented("group_list"); }

}  // namespace kxm::methods
