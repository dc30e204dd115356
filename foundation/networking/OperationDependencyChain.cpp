/*
 * Walks an operation's dependencies recursively into one flat list, which the executing check then
 * searches.
 */
#include "orvanta/foundation/networking/OperationDependencyChain.h"

#include <algorithm>

namespace OrvantaNetworking {

namespace {

void flatten(const OrvantaPlatform::OperationPtr& operation,
             std::vector<const OrvantaPlatform::Operation*>& path,
             std::vector<OrvantaPlatform::OperationPtr>& out) {
  out.push_back(operation);
  path.push_back(operation.get());
  // Only ancestors on the current path are skipped: with A on B and C, and both on D, the list is
  // A, B, D, C, D.
  for (const auto& dependency : operation->dependencies())
    if (std::find(path.begin(), path.end(), dependency.get()) == path.end())
      flatten(dependency, path, out);
  // Leaving the path here lets a sibling branch reach the same operation again.
  path.pop_back();
}

}  // namespace

std::vector<OrvantaPlatform::OperationPtr> flattenedDependencyChain(
    const OrvantaPlatform::OperationPtr& operation) {
  std::vector<OrvantaPlatform::OperationPtr> out;
  // A null operation gives an empty chain, so the executing check answers false.
  if (!operation) return out;
  std::vector<const OrvantaPlatform::Operation*> path;
  flatten(operation, path, out);
  return out;
}

bool dependencyChainIsExectuting(const OrvantaPlatform::OperationPtr& operation) {
  auto chain = flattenedDependencyChain(operation);
  return std::any_of(chain.begin(), chain.end(),
                     [](const OrvantaPlatform::OperationPtr& op) { return op->isExecuting(); });
}

}  // namespace OrvantaNetworking
