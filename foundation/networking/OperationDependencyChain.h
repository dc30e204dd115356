#pragma once

#include <vector>

#include "orvanta/platform/concurrency/Operation.h"

namespace OrvantaNetworking {

// The operation, then for each of its dependencies in order that
// dependency's own chain: depth first, parents before their dependencies,
// an operation reached along two paths listed twice. A dependency that is
// already on the path from the operation (a cycle) is not followed again.
std::vector<OrvantaPlatform::OperationPtr> flattenedDependencyChain(
    const OrvantaPlatform::OperationPtr& operation);

// Some operation of the flattened chain, the operation included, executes.
bool dependencyChainIsExectuting(const OrvantaPlatform::OperationPtr& operation);

}  // namespace OrvantaNetworking
