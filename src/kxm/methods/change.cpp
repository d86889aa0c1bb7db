#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(change_new) { (void)id; (void)args; return not_implemented("change_new"); }
KX_METHOD(change_edit) { (void)id; (void)args; return not_implemented("change_edit"); }
KX_METHOD(change_delete) { (void)id; (void)args; return not_implemented("change_delete"); }
KX_METHOD(change_list) { (void)id; (void)args; return not_implemented("change_list"); }
KX_METHOD(change_list_status) { (void)id; (void)args; return not_implemented("change_list_status"); }
KX_METHOD(changelist_query) { (void)id; (void)args; return not_implemented("changelist_query"); }
KX_METHOD(pendinglist_query) { (void)id; (void)args; return not_implemented("pendinglist_query"); }

}  // namespace kxm::methods
