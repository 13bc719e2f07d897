#pragma once
// Native events to the pages ("snapshot://progress", "drives://changed", ...). Every event
// reaches both pages; the shell (or fc-invoke) installs the sink that carries them.
#include <functional>
#include <string_view>

#include "common/json.hpp"

namespace fc::events {

using Sink = std::function<void(std::string_view name, const json& payload)>;

// Replaces the sink; an empty sink drops events. Safe to call from any thread.
void set_sink(Sink sink);

// Sends one event to every page. Safe to call from any thread.
void emit(std::string_view name, const json& payload);

}  // namespace fc::events
