#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(privilege_add) { (void)id; (void)args; return not_implemented("privilege_add"); }
KX_METHOD(privilege_edit) { (void)id; (void)args; return not_implemented("privilege_edit"); }
KX_METHOD(privilege_delete_by_id) { (void)id; (void)args; return not_implemented("privilege_delete_by_id"); }
KX_METHOD(privilege_query_by_id) { (void)id; (void)args; return not_implemented("privilege_query_by_id"); }
KX_METHOD(privilege_list) { (void)id; (void)args; return not_implemented("privilege_list"); }
KX_METHOD(workspace_add) { (void)id; (void)args; return not_implemented("workspace_add"); }
KX_METHOD(workspace_delete) { (void)id; (void)args; return not_implemented("workspace_delete"); }
KX_METHOD(workspace_edit) { (void)id; (void)args; return not_implemented("workspace_edit"); }
KX_METHOD(workspace_query) { (void)id; (void)args; return not_implemented("workspace_query"); }
KX_METHOD(workspace_list) { (void)id; (void)args; return not_implemented("workspace_list"); }

}  // namespace kxm::methods
