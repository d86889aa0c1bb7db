#pragma once
// Every command handler, by family. Each family lives in its own source.
#include "kxs/context.h"

namespace kxs::commands {

// session.cpp
Status login(Context& ctx, std::string_view json);
Status logout(Context& ctx, std::string_view json);
Status unlock_login(Context& ctx, std::string_view json);
Status info(Context& ctx, std::string_view json);

// ---- depot transfer: sync.cpp, submit.cpp ----
Status sync(Context& ctx, std::string_view json);
Status submit(Context& ctx, std::string_view json);

}  // namespace kxs::commands
