#pragma once
// The tunnel tests run against the transport's server fixture and use its names unqualified.

#include "client/transport/server_fixture.hpp"

namespace kavlo::tunnel {
using namespace transport;
namespace testing {
using namespace transport::testing;
}  // namespace testing
}  // namespace kavlo::tunnel
