#pragma once
// RouteDecision: where a destination goes, as the split-tunnel engine
// answers and every front-end acts on it.

#include <cstdint>
#include <string_view>

namespace kavlo::routing {

enum class RouteDecision : uint8_t { Tunnel = 0, Bypass = 1, Block = 2 };
std::string_view to_string(RouteDecision d);

}  // namespace kavlo::routing
