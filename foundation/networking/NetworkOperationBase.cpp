/*
 * Keeps an operation's scheduling data behind one mutex, each accessor copying a whole value in or
 * out, so no caller holds a reference into guarded state.
 */
#include "orvanta/foundation/networking/NetworkOperationBase.h"

#include <utility>

namespace OrvantaNetworking {

NetworkOperationBase::NetworkOperationBase(AnyHashable info, RunnableConditions allowedConditions)
    : info_(std::move(info)), allowedConditions_(std::move(allowedConditions)) {}

AnyHashable NetworkOperationBase::info() const {
  std::lock_guard lock(m_);
  return info_;
}

void NetworkOperationBase::setInfo(AnyHashable info) {
  std::lock_guard lock(m_);
  info_ = std::move(info);
}

RunnableConditions NetworkOperationBase::allowedConditions() const {
  std::lock_guard lock(m_);
  return allowedConditions_;
}

void NetworkOperationBase::setAllowedConditions(RunnableConditions conditions) {
  std::lock_guard lock(m_);
  // Replaces the whole set, so changing one field means reading, editing and writing back under
  // two separate locks, and a write made in between is lost.
  allowedConditions_ = std::move(conditions);
}

int NetworkOperationBase::retryCount() const {
  std::lock_guard lock(m_);
  return retryCount_;
}

std::optional<double> NetworkOperationBase::runtime() const {
  std::lock_guard lock(m_);
  return runtime_;
}

void NetworkOperationBase::resetRetryCounters() {
  std::lock_guard lock(m_);
  retryCount_ = 0;
  runtime_.reset();
}

}  // namespace OrvantaNetworking
