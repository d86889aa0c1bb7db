#pragma once
// Fetches the record of the instance's workspace, for the commands that
// translate paths through its mapping.
#include "kxclib/identity.h"
#include "kxlib/mapping.h"

namespace kxclib {

kxlib::Result<kxlib::WorkspaceItem> fetch_workspace(const Identity& id);

}  // namespace kxclib
