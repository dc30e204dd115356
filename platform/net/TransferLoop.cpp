/*
 * Runs many transfers on one thread over a libcurl multi handle. Other threads hand in work
 * through perform() and end it through shutdown(); blocksM_ guards just that queue and the stop
 * flags, so everything touching transfers, slots or sockets has to run on the loop's thread. Each
 * turn runs the queued blocks, drives libcurl, releases and reports finished hops, checks
 * timeouts, fills free slots and then sleeps until a socket, timer or wakeup. A transfer gets a
 * slot of its origin in admit() or waits in line, and releaseHop() gives the slot back.
 */
#include "orvanta/platform/net/TransferLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "orvanta/platform/concurrency/Thread.h"
#include "orvanta/platform/net/CurlErrors.h"

namespace OrvantaPlatform {
namespace {

// Longest sleep while a transfer is active, and so the pace at which send queues are sampled.
constexpr long kIdleCheckMillis = 50;

}  // namespace

TransferLoop::TransferLoop(Listener& listener, int maxConnectionsPerHost)
    : listener_(listener), maxPerHost_(std::max(1, maxConnectionsPerHost)) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxPerHost_));
  // Keep finished connections for reuse; libcurl's default cache is small
  // enough that parallel requests would each pay a new TLS handshake.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
}

TransferLoop::~TransferLoop() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

ErrorPtr TransferLoop::start(std::shared_ptr<void> owner) {
  // The thread's closure holds owner, which keeps it alive until run() has returned.
  auto thread = startThread([this, owner = std::move(owner)] { run(); });
  if (!thread) return thread.error();
  thread_ = std::move(thread).value();
  return nullptr;
}

void TransferLoop::shutdown() {
  {
    std::lock_guard lock(blocksM_);
    stopping_ = true;
    if (multi_ && !stopped_) curl_multi_wakeup(multi_);
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so a shutdown from one of the loop's own blocks or listener calls
  // lets it run out alone.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TransferLoop::perform(std::function<void()> block) {
  std::lock_guard lock(blocksM_);
  if (stopped_) return;
  blocks_.push_back(std::move(block));
  // Woken under the lock: run() sets stopped_ under the same lock before it frees multi_, so the
  // handle still exists here.
  curl_multi_wakeup(multi_);
}

void TransferLoop::run() {
  while (true) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(blocksM_);
      if (stopping_) break;
      batch.swap(blocks_);
    }
    // Run without the lock, so a block may call perform() itself; the new block waits for the next
    // turn.
    for (auto& block : batch) block();
    batch.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    // Copied out first, because a message does not survive the removal of its handle in
    // releaseHop().
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (auto& [easy, code] : done) {
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (!t) continue;
      // Released before the report, so the listener can admit the same transfer again for its next
      // hop.
      releaseHop(*t);
      listener_.hopEnded(*t, code);
    }
    checkTimeouts();
    for (auto& [id, t] : transfers_) {
      // An answer waiting for the delegate's decision is read no further.
      // Paused between reads, libcurl holds nothing of it.
      if (t->phase == TransferPhase::AwaitingResponse) updatePause(*t);
      // Called while transfers_ is being walked, so the listener must not remove the transfer from
      // here.
      listener_.turnEnded(*t);
    }

    long wait = activeCount_ > 0 ? kIdleCheckMillis : 1000;
    long curlWait = -1;
    curl_multi_timeout(multi_, &curlWait);
    // With a transfer active and a libcurl timer due in 20 ms the wait is 20, not 50; -1 means no
    // timer and changes nothing.
    if (curlWait >= 0) wait = std::min(wait, curlWait);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(blocksM_);
    stopped_ = true;
    dropped.swap(blocks_);
  }
  // Destroyed outside the lock, as whatever a block captured may call perform() on its way out.
  dropped.clear();
  for (auto& [id, t] : transfers_) releaseHop(*t);
  transfers_.clear();
  // Closing cached connections can still call onCloseSocket(), so the loop has to be alive at this
  // point.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

Transfer& TransferLoop::add(std::unique_ptr<Transfer> transfer) {
  auto& slot = transfers_[transfer->id()];
  slot = std::move(transfer);
  return *slot;
}

Transfer* TransferLoop::find(std::int64_t id) {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second.get();
}

// Destroys t, so the caller's reference is dead afterwards.
void TransferLoop::remove(Transfer& t) {
  releaseHop(t);
  transfers_.erase(t.id());
}

// Needs a request that passed prepareHop(), since the URL is used unchecked.
void TransferLoop::admit(Transfer& t) {
  t.phase = TransferPhase::Queued;
  t.origin = originOf(*t.request.url());
  if (perOrigin_[t.origin] < maxPerHost_) {
    addToMulti(t);
  } else {
    waiting_[t.origin].push_back(t.id());
  }
}

void TransferLoop::addToMulti(Transfer& t) {
  if (!t.openHandle()) {
    // Only noted here and reported by startWaiting(), so the listener is not called back from
    // within admit().
    failed_.push_back(t.id());
    return;
  }
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &TransferLoop::onOpenSocket);
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::onCloseSocket);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_multi_add_handle(multi_, t.easy);
  t.inMulti = true;
  ++perOrigin_[t.origin];
  ++activeCount_;
  t.lastActivity = Transfer::Clock::now();
  t.lastOutq = -1;
}

// Harmless when repeated: the slot is returned only while inMulti is set. A transfer still in line
// leaves the line instead.
void TransferLoop::releaseHop(Transfer& t) {
  if (t.inMulti) {
    curl_multi_remove_handle(multi_, t.easy);
    t.inMulti = false;
    --perOrigin_[t.origin];
    --activeCount_;
  }
  t.closeHandle();
  if (t.phase == TransferPhase::Queued && !t.origin.empty()) {
    if (auto it = waiting_.find(t.origin); it != waiting_.end()) std::erase(it->second, t.id());
  }
}

void TransferLoop::updatePause(Transfer& t) {
  if (!t.inMulti) return;
  // The owner's pause outranks the wait for a decision; with neither, CURLPAUSE_CONT lifts an
  // earlier pause.
  int mask = t.userPaused                                 ? CURLPAUSE_ALL
             : t.phase == TransferPhase::AwaitingResponse ? CURLPAUSE_RECV
                                                          : CURLPAUSE_CONT;
  curl_easy_pause(t.easy, mask);
}

void TransferLoop::startWaiting() {
  for (auto& [origin, ids] : waiting_) {
    while (!ids.empty() && perOrigin_[origin] < maxPerHost_) {
      auto id = ids.front();
      ids.pop_front();
      Transfer* t = find(id);
      // A failed start takes no slot, so the loop moves on to the next in line.
      if (t && t->phase == TransferPhase::Queued) addToMulti(*t);
    }
  }
  // Emptied before reporting, since the listener may admit transfers that fail in turn.
  auto ids = std::move(failed_);
  failed_.clear();
  for (auto id : ids) {
    if (Transfer* t = find(id))
      listener_.transferFailed(*t, urlError(URLError::kUnknown, t->request.url()));
  }
}

void TransferLoop::checkTimeouts() {
  auto now = Transfer::Clock::now();
  std::vector<std::int64_t> expired;
  for (auto& [id, tp] : transfers_) {
    Transfer& t = *tp;
    // The overall limit also runs while a transfer is queued or paused; the idle limit below does
    // not.
    if (now - t.begun > t.resourceTimeout) {
      expired.push_back(id);
      continue;
    }
    if (!t.inMulti || t.userPaused || t.phase == TransferPhase::AwaitingResponse) continue;
    // Bytes leaving the socket's send queue count as movement, so a slow
    // but steady peer keeps an upload alive after curl has handed over
    // its last bytes.
    curl_socket_t sock = socketOf(t);
    if (sock != CURL_SOCKET_BAD) {
      int outq = 0;
      if (::ioctl(sock, TIOCOUTQ, &outq) == 0) {
        // The first sample only sets a baseline. A queue going from 90000 to 64000 bytes between
        // two samples then counts as activity.
        if (t.lastOutq >= 0 && outq != t.lastOutq) t.lastActivity = now;
        t.lastOutq = outq;
      }
    }
    if (now - t.lastActivity > t.idleTimeout) expired.push_back(id);
  }
  // Reported after the walk, because the listener may remove transfers; find() skips those already
  // gone.
  for (auto id : expired) {
    if (Transfer* t = find(id))
      listener_.transferFailed(*t, urlError(URLError::kTimedOut, t->request.url()));
  }
  startWaiting();
}

// The socket of the transfer's connection, found by its local port among
// the sockets this loop opened.
curl_socket_t TransferLoop::socketOf(Transfer& t) {
  long localPort = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK || localPort <= 0)
    return CURL_SOCKET_BAD;
  for (auto& [fd, port] : sockets_) {
    // 0 means not known yet. A socket has no local port before it connects, so the lookup is
    // repeated until it gives one, which is then kept.
    if (port == 0) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET) {
          port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        } else if (addr.ss_family == AF_INET6) {
          port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        }
      }
    }
    if (port == localPort) return fd;
  }
  return CURL_SOCKET_BAD;
}

curl_socket_t TransferLoop::onOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* loop = static_cast<TransferLoop*>(p);
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) loop->sockets_[fd] = 0;
  return fd;
}

int TransferLoop::onCloseSocket(void* p, curl_socket_t fd) {
  static_cast<TransferLoop*>(p)->sockets_.erase(fd);
  return ::close(fd);
}

}  // namespace OrvantaPlatform
