/*
 * Defines the one id that use_service and has_service find OneThreadLoop by.
 */
#include "core/async/strand.hpp"

namespace kavlo::async {

boost::asio::execution_context::id OneThreadLoop::id;

}  // namespace kavlo::async
