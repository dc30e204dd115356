#pragma once

// The libcurl multi loop of one session: its transfer thread, the transfers
// it runs, the connection slots per origin and the idle time-outs.

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/net/Transfer.h"

namespace OrvantaPlatform {

class TransferLoop {
 public:
  // Hears the loop's turns, on the transfer thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // libcurl finished the transfer's hop with code; the hop is released.
    virtual void hopEnded(Transfer& transfer, CURLcode code) = 0;
    // The transfer timed out, or libcurl could not take it.
    virtual void transferFailed(Transfer& transfer, ErrorPtr error) = 0;
    // Called for every transfer at the end of each turn.
    virtual void turnEnded(Transfer& transfer) = 0;
  };

  TransferLoop(Listener& listener, int maxConnectionsPerHost);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // --- any thread ---
  // Starts the transfer thread, which keeps owner alive until it ends; an
  // error when the system refuses a thread.
  ErrorPtr start(std::shared_ptr<void> owner);
  // Ends the thread after its current turn; from the thread itself, detaches.
  void shutdown();
  // Runs block on the transfer thread, in order; dropped once the loop ended.
  void perform(std::function<void()> block);

  // --- transfer thread ---
  Transfer& add(std::unique_ptr<Transfer> transfer);
  Transfer* find(std::int64_t id);
  // Releases the transfer's hop and forgets it; transfer is gone afterwards.
  void remove(Transfer& transfer);
  // Starts the queued transfer's hop when its origin has a free connection
  // slot, else queues it for one.
  void admit(Transfer& transfer);
  // Takes the hop off its connection (freeing the slot) and closes it.
  void releaseHop(Transfer& transfer);
  // Applies the owner's suspension and a pending response decision.
  void updatePause(Transfer& transfer);

 private:
  void run();
  void addToMulti(Transfer& transfer);
  void startWaiting();
  void checkTimeouts();
  curl_socket_t socketOf(Transfer& transfer);
  static curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* address);
  static int onCloseSocket(void* p, curl_socket_t fd);

  Listener& listener_;
  const int maxPerHost_;

  // Blocks to perform, guarded by blocksM_.
  std::mutex blocksM_;
  std::vector<std::function<void()>> blocks_;
  bool stopping_ = false;
  bool stopped_ = false;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  // Transfer-thread state.
  std::map<std::int64_t, std::unique_ptr<Transfer>> transfers_;
  std::map<std::string, int> perOrigin_;
  std::map<std::string, std::deque<std::int64_t>> waiting_;
  std::vector<std::int64_t> failed_;
  int activeCount_ = 0;
  std::map<curl_socket_t, long> sockets_;  // opened by curl for us: fd to local port
};

}  // namespace OrvantaPlatform
