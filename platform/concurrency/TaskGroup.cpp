/*
 * Keeps the running task's node in a thread-local for as long as its job runs, which is how
 * Task::isCancelled() finds the flag to check without being passed a handle.
 */
#include "orvanta/platform/concurrency/TaskGroup.h"

#include "orvanta/platform/concurrency/DispatchQueue.h"

namespace OrvantaPlatform {

namespace TaskDetail {

namespace {

thread_local std::shared_ptr<Node> tCurrentNode;

// Restores the previous node on destruction, even when the job throws, so a reused pool thread
// does not carry a finished task's cancellation into later work.
struct CurrentNodeScope {
  explicit CurrentNodeScope(std::shared_ptr<Node> node)
      : previous(std::exchange(tCurrentNode, std::move(node))) {}
  ~CurrentNodeScope() { tCurrentNode = std::move(previous); }
  std::shared_ptr<Node> previous;
};

}  // namespace

bool Node::isCancelled() const {
  for (const Node* n = this; n; n = n->parent.get())
    if (n->cancelled) return true;
  return false;
}

std::shared_ptr<Node> currentNode() {
  return tCurrentNode;
}

void run(std::shared_ptr<Node> node, std::function<void()> job) {
  DispatchQueue::global()->async([node = std::move(node), job = std::move(job)] {
    CurrentNodeScope scope(node);
    job();
  });
}

void aboutToWait() {
  DispatchQueue::aboutToWait();
}

}  // namespace TaskDetail

bool Task::isCancelled() {
  auto node = TaskDetail::currentNode();
  return node && node->isCancelled();
}

}  // namespace OrvantaPlatform
