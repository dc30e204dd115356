#include "orvanta/uploading/UploadDestination.h"

#include <utility>

#include "orvanta/api/CreateNodeOperation.h"

namespace OrvantaUploading {

std::string_view rawValue(SystemAlbumType type) {
  switch (type) {
    case SystemAlbumType::bio:
      return "Bio";
  }
  // Reached just by a number cast into the enum from outside its cases.
  return {};
}

std::optional<SystemAlbumType> systemAlbumTypeFromRawValue(std::string_view text) {
  if (text == "Bio") return SystemAlbumType::bio;
  return std::nullopt;
}

std::optional<UploadDestination> uploadDestination(
    const OrvantaAPI::CreateNodeOperation& operation) {
  if (auto node = operation.node()) return UploadDestination::node(node->uri());
  return std::nullopt;
}

namespace {

class CreateNodeOperationDestination final : public UploadDestinationProvider {
 public:
  explicit CreateNodeOperationDestination(
      std::shared_ptr<const OrvantaAPI::CreateNodeOperation> operation)
      : operation_(std::move(operation)) {}

  std::optional<UploadDestination> uploadDestination() const override {
    // A null operation may be passed in; it reads as no destination.
    if (!operation_) return std::nullopt;
    return OrvantaUploading::uploadDestination(*operation_);
  }

 private:
  std::shared_ptr<const OrvantaAPI::CreateNodeOperation> operation_;
};

}  // namespace

std::shared_ptr<UploadDestinationProvider> makeUploadDestinationProvider(
    std::shared_ptr<const OrvantaAPI::CreateNodeOperation> operation) {
  return std::make_shared<CreateNodeOperationDestination>(std::move(operation));
}

}  // namespace OrvantaUploading
