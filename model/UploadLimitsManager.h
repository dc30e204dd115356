#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/model/BaseUploadLimits.h"
#include "orvanta/model/FileType.h"
#include "orvanta/model/UploadLimitsProvider.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaModel {

// Answers which files a user may upload, from the user's limits when the
// provider has them and from the built-in defaults otherwise. Its own
// provider calls are passed on unchanged.
//
// The checks wait on the caller's thread as long as the provider's
// synchronous call waits.
class UploadLimitsManager : public UploadLimitsProvider {
 public:
  // Without a provider every answer is nothing and the defaults decide.
  explicit UploadLimitsManager(std::shared_ptr<UploadLimitsProvider> provider);

  const std::shared_ptr<UploadLimitsProvider>& uploadLimitsProvider() const {
    return uploadLimitsProvider_;
  }

  // The defaults, built once and shared by the process: images (jpg, jpeg,
  // png, gif, heic), videos (13 types), and both as one set of limits with
  // the URI "default". There are no default raw or sidecar limits.
  static const std::shared_ptr<const BaseUploadLimit>& defaultImageUploadLimit();
  static const std::shared_ptr<const BaseUploadLimit>& defaultVideoUploadLimit();
  static const std::shared_ptr<const BaseUploadLimits>& defaultUploadLimits();

  // The category of the first check (image, raw, sidecar, video) that
  // accepts the URL's path extension; nothing when none does. Each check asks
  // the provider on its own.
  virtual std::optional<FileType> getAcceptedFileType(const OrvantaPlatform::URL& fileURL,
                                                      const std::optional<std::string>& username);
  // The extension is trimmed of spaces and tabs and lower-cased; the user
  // name is trimmed. The user's limit of the category decides when the
  // provider has one, else the default limit (none: not accepted).
  virtual bool isAcceptedImageFileType(std::string_view fileExtension,
                                       const std::optional<std::string>& username);
  virtual bool isAcceptedRawFileType(std::string_view fileExtension,
                                     const std::optional<std::string>& username);
  virtual bool isAcceptedSidecarFileType(std::string_view fileExtension,
                                         const std::optional<std::string>& username);
  virtual bool isAcceptedVideoFileType(std::string_view fileExtension,
                                       const std::optional<std::string>& username);

  void getUploadLimits(const std::string& username, Handler handler) override;
  UploadLimitsPtr getUploadLimitsSync(const std::string& username) override;
  void refresh() override;

 private:
  bool isAccepted(FileType type, std::string_view fileExtension,
                  const std::optional<std::string>& username);

  const std::shared_ptr<UploadLimitsProvider> uploadLimitsProvider_;
};

}  // namespace OrvantaModel
