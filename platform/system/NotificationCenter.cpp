/*
 * Keeps a list of observers and hands each posted notification to those whose name and object
 * match. The center's lock guards the list, while each observer's own lock guards the record of
 * threads inside its block. Neither is held while a block runs, so a block may itself post, add or
 * remove observers.
 */
#include "orvanta/platform/system/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace OrvantaPlatform {

struct NotificationCenter::Observer {
  std::string name;
  const void* object = nullptr;
  DispatchQueuePtr queue;
  Block block;

  // Guards removed and running: the threads now inside block.
  std::mutex m;
  std::condition_variable idle;
  bool removed = false;
  std::vector<std::thread::id> running;

  bool wants(const Notification& n) const {
    return (name.empty() || name == n.name) && (!object || object == n.object.get());
  }

  void deliver(const Notification& n) {
    {
      std::lock_guard l(m);
      if (removed) return;
      running.push_back(std::this_thread::get_id());
    }
    // Runs without m, because a block that removes its own observer locks m again in retire.
    block(n);
    std::lock_guard l(m);
    // Drops one entry, not all: a nested post can list the same thread twice.
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    idle.notify_all();
  }

  // Marks the observer removed and waits for calls on other threads; a call
  // on this thread (a block removing itself) is not waited for.
  void retire() {
    std::unique_lock l(m);
    removed = true;
    auto self = std::this_thread::get_id();
    idle.wait(l, [&] {
      return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; });
    });
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed, so it stays usable while other statics are torn down at exit.
  static auto* center = new NotificationCenter();
  return *center;
}

void NotificationCenter::post(std::string name, std::shared_ptr<const void> object, Map userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& n) {
  std::vector<ObserverToken> matching;
  {
    std::lock_guard l(m_);
    for (const auto& o : observers_)
      if (o->wants(n)) matching.push_back(o);
  }
  for (const auto& o : matching) {
    if (o->queue) {
      // The copies keep observer and notification alive until the queue runs; after a removal,
      // deliver returns at once.
      o->queue->async([o, n] { o->deliver(n); });
    } else {
      o->deliver(n);
    }
  }
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name,
                                                                  const void* object,
                                                                  DispatchQueuePtr queue,
                                                                  Block block) {
  auto o = std::make_shared<Observer>();
  o->name = std::move(name);
  o->object = object;
  o->queue = std::move(queue);
  o->block = std::move(block);
  std::lock_guard l(m_);
  observers_.push_back(o);
  return o;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  {
    std::lock_guard l(m_);
    std::erase(observers_, token);
  }
  // Waits with m_ released, since a block still running may need m_ to finish.
  token->retire();
}

}  // namespace OrvantaPlatform
