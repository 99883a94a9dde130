#pragma once
// The page's command table: 36 named commands, each with its arguments decoded in a fixed order,
// run either at once on the calling (main) thread or as a task on the worker pool.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/bridge.hpp"
#include "common/json_fields.hpp"

namespace kolv::app {

using Reply = std::function<void(Answer)>;

enum class CommandRuns { Main, Task };

// The names of every command, in table order.
const std::vector<std::string>& command_names();
// How a known command runs; unknown names answer Main.
CommandRuns command_runs(std::string_view name);

// Runs one call and sends exactly one answer through `reply`: before returning for a main-thread
// command (and for an unknown name, "Command {} not found"), later from a pool thread for a task.
// `reply` must therefore be safe to call from any thread.
void dispatch_command(AppContext& app, const std::string& name, const JsonValue& args, Reply reply);

}  // namespace kolv::app
