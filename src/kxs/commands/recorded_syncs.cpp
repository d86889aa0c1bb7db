/*
 * Checks in a short read transaction whether the workspace's syncs have settled, and only if they
 * have not, waits on the have guards after that transaction closes.
 */
#include "kxs/commands/recorded_syncs.h"

#include "kxs/depot/workspace_access.h"

namespace kxs::commands {

kxlib::Status wait_for_recorded_syncs(Context& ctx, const std::string& workspace) {
    kxlib::WorkspaceItem ws;
    {
        auto tx = KX_TRY(ctx.meta.read());
        ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, workspace)).item;
        if (KX_TRY(ctx.depot.have_guards().settled(*tx, ws.id))) return {};
    }
    return ctx.depot.have_guards().wait_settled(ws.id, ws.name);
}

}  // namespace kxs::commands
