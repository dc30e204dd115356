#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/model/UploadLimitsProvider.h"

namespace OrvantaAPI {

// Asks the service for a user's upload limits ("/api/v2/user/<name>!uploadlimits",
// signed with the stored access token, put in front of the manager's queue).
// An answer that cannot be read as upload limits gives nothing and one
// error line in the log.
class TQAPIUploadLimitsProvider : public OrvantaModel::UploadLimitsProvider {
 public:
  static constexpr std::chrono::seconds kSyncTimeout{5};

  // manager: null means the shared one.
  explicit TQAPIUploadLimitsProvider(
      std::shared_ptr<TQAPIManagerProtocol> manager = {},
      std::chrono::steady_clock::duration syncTimeout = kSyncTimeout);

  // The handler runs on the manager's response queue.
  void getUploadLimits(const std::string& username, Handler handler) override;
  // Waits up to the sync time-out (5 s) for the answer; an answer after that
  // is dropped. On the manager's response queue, which the answer needs, it
  // returns nothing at once.
  OrvantaModel::UploadLimitsPtr getUploadLimitsSync(const std::string& username) override;
  // Holds nothing, so does nothing.
  void refresh() override {}

 private:
  std::shared_ptr<TQAPIManagerProtocol> manager() const;

  const std::shared_ptr<TQAPIManagerProtocol> manager_;
  const std::chrono::steady_clock::duration syncTimeout_;
};

}  // namespace OrvantaAPI
