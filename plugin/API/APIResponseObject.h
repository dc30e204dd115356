#pragma once

// The plug-in's objects made from the service's JSON (plugin/API/): users,
// nodes, albums, folders and media.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/api/TQAPIResponseNode.h"
#include "orvanta/api/TQAPIResponseObject.h"
#include "orvanta/model/Node.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaAmbrelPlugin {

// The value at a "."-separated key path through nested maps, or nullptr.
const OrvantaPlatform::Value* valueAtKeyPath(const OrvantaPlatform::Map& map,
                                             std::string_view keyPath);

// The plug-in's objects made from the service's JSON. Each keeps the raw
// dictionary, the API layer's record decoded from it and whether every value
// it needed was usable. Objects are made only by the classes' create(json),
// which yields nullptr when the dictionary does not make one, and are not
// changed afterwards.
class APIResponseObject : public virtual OrvantaModel::UniqueResource {
 public:
  const std::shared_ptr<OrvantaAPI::TQAPIResponseObject>& apiResponseObject() const {
    return apiResponseObject_;
  }
  const OrvantaPlatform::Map& json() const { return json_; }
  bool parsedSuccessfully() const { return parsedSuccessfully_; }
  std::string uri() const override;

  // The value at keyPath when it already has the kind T: a string; a number
  // that std::int32_t, std::int64_t or double holds exactly; true, false or
  // a number that is exactly 0 or 1 for bool. Anything else, null included,
  // gives nothing.
  template <class T>
  std::optional<T> readValue(std::string_view keyPath) const;

  // "<OrvantaAmbrelPlugin.Class: 0x…>"
  std::string description() const;

  virtual ~APIResponseObject() = default;

 protected:
  APIResponseObject() = default;
  virtual const char* typeName() const { return "APIResponseObject"; }

  // The base part of every creation; false when the dictionary has no
  // usable "Uri".
  bool initBase(const OrvantaPlatform::Map& json);
  // Logs the missing-value message and clears parsedSuccessfully.
  void reportMissingValue(std::string_view key);

 private:
  std::shared_ptr<OrvantaAPI::TQAPIResponseObject> apiResponseObject_;
  OrvantaPlatform::Map json_;
  bool parsedSuccessfully_ = false;
};

template <>
std::optional<std::string> APIResponseObject::readValue(std::string_view keyPath) const;
template <>
std::optional<std::int32_t> APIResponseObject::readValue(std::string_view keyPath) const;
template <>
std::optional<std::int64_t> APIResponseObject::readValue(std::string_view keyPath) const;
template <>
std::optional<double> APIResponseObject::readValue(std::string_view keyPath) const;
template <>
std::optional<bool> APIResponseObject::readValue(std::string_view keyPath) const;

class APIResponseMediaSizeObject : public APIResponseObject {
 public:
  static std::shared_ptr<APIResponseMediaSizeObject> create(const OrvantaPlatform::Map& json);

  const std::optional<std::string>& fileExtension() const { return fileExtension_; }
  const std::optional<std::string>& url() const { return url_; }
  std::optional<std::int32_t> height() const { return height_; }
  std::optional<std::int32_t> width() const { return width_; }
  std::optional<std::int64_t> size() const { return size_; }

 protected:
  APIResponseMediaSizeObject() = default;
  const char* typeName() const override { return "APIResponseMediaSizeObject"; }
  bool initMediaSize(const OrvantaPlatform::Map& json);

 private:
  std::optional<std::string> fileExtension_;
  std::optional<std::string> url_;
  std::optional<std::int32_t> height_;
  std::optional<std::int32_t> width_;
  std::optional<std::int64_t> size_;
};

class APIResponseVideoSizeObject : public APIResponseMediaSizeObject {
 public:
  static std::shared_ptr<APIResponseVideoSizeObject> create(const OrvantaPlatform::Map& json);

  std::optional<double> duration() const { return duration_; }
  std::optional<double> bitrate() const { return bitrate_; }

 protected:
  APIResponseVideoSizeObject() = default;
  const char* typeName() const override { return "APIResponseVideoSizeObject"; }

 private:
  std::optional<double> duration_;
  std::optional<double> bitrate_;
};

// An image, with its thumbnail size when the answer carries the small size.
class APIResponseMediaObject : public APIResponseObject {
 public:
  static constexpr const char* kThumbnailSizeKey = "ImageSizeSmall";

  static std::shared_ptr<APIResponseMediaObject> create(const OrvantaPlatform::Map& json);

  const std::optional<std::string>& imageKey() const { return imageKey_; }
  const std::shared_ptr<APIResponseMediaSizeObject>& thumbObject() const { return thumbObject_; }
  const std::optional<std::string>& webUri() const { return webUri_; }

 protected:
  APIResponseMediaObject() = default;
  const char* typeName() const override { return "APIResponseMediaObject"; }
  bool initMedia(const OrvantaPlatform::Map& json);

 private:
  std::optional<std::string> imageKey_;
  std::shared_ptr<APIResponseMediaSizeObject> thumbObject_;
  std::optional<std::string> webUri_;
};

// A video: an image with its display and original video sizes.
class APIResponseMovieObject : public APIResponseMediaObject {
 public:
  static constexpr const char* kDisplayVideoSizeKey = "VideoSize1920";
  static constexpr const char* kOriginalVideoSizeKey = "VideoSize1920";

  static std::shared_ptr<APIResponseMovieObject> create(const OrvantaPlatform::Map& json);

  const std::shared_ptr<APIResponseVideoSizeObject>& displayVideoSize() const {
    return displayVideoSize_;
  }
  const std::shared_ptr<APIResponseVideoSizeObject>& originalVideoSize() const {
    return originalVideoSize_;
  }

 protected:
  APIResponseMovieObject() = default;
  const char* typeName() const override { return "APIResponseMovieObject"; }

 private:
  std::shared_ptr<APIResponseVideoSizeObject> displayVideoSize_;
  std::shared_ptr<APIResponseVideoSizeObject> originalVideoSize_;
};

class APIResponseAlbumMediaObject : public APIResponseObject {
 public:
  static std::shared_ptr<APIResponseAlbumMediaObject> create(const OrvantaPlatform::Map& json);

  const std::shared_ptr<APIResponseMediaObject>& mediaObject() const { return mediaObject_; }

 protected:
  APIResponseAlbumMediaObject() = default;
  const char* typeName() const override { return "APIResponseAlbumMediaObject"; }

 private:
  std::shared_ptr<APIResponseMediaObject> mediaObject_;
};

// A node of the user's tree; its Node members are those of the API record.
class APIResponseNodeObject : public APIResponseObject, public virtual OrvantaModel::Node {
 public:
  static std::shared_ptr<APIResponseNodeObject> create(const OrvantaPlatform::Map& json);

  const std::shared_ptr<APIResponseMediaObject>& highlightMedia() const { return highlightMedia_; }
  const std::shared_ptr<OrvantaAPI::TQAPIResponseNode>& apiResponseNode() const {
    return apiResponseNode_;
  }

  std::optional<OrvantaModel::NodePrivacyLevel> effectivePrivacyLevel() const override;
  OrvantaModel::NodeSecurityType effectiveSecurityType() const override;
  std::optional<bool> hasChildren() const override;
  std::string name() const override;
  std::string nodeID() const override;
  OrvantaModel::NodeType nodeType() const override;
  std::optional<OrvantaModel::NodePrivacyLevel> privacyLevel() const override;
  OrvantaModel::NodeSecurityType securityType() const override;
  std::string urlName() const override;
  std::string webUri() const override;

 protected:
  APIResponseNodeObject() = default;
  const char* typeName() const override { return "APIResponseNodeObject"; }
  bool initNode(const OrvantaPlatform::Map& json);
  // The album's or folder's highlight image, when the answer has one.
  void readHighlightImage();

 private:
  std::shared_ptr<APIResponseMediaObject> highlightMedia_;
  std::shared_ptr<OrvantaAPI::TQAPIResponseNode> apiResponseNode_;
};

class APIResponseAlbumNodeObject : public APIResponseNodeObject,
                                   public virtual OrvantaModel::AlbumNode {
 public:
  static std::shared_ptr<APIResponseAlbumNodeObject> create(const OrvantaPlatform::Map& json);

  const std::shared_ptr<OrvantaAPI::TQAPIResponseAlbumNode>& apiResponseAlbumNode() const {
    return apiResponseAlbumNode_;
  }

  std::shared_ptr<const OrvantaModel::Album> album() const override;

 protected:
  APIResponseAlbumNodeObject() = default;
  const char* typeName() const override { return "APIResponseAlbumNodeObject"; }

 private:
  std::shared_ptr<OrvantaAPI::TQAPIResponseAlbumNode> apiResponseAlbumNode_;
};

class APIResponseFolderObject : public APIResponseNodeObject,
                                public virtual OrvantaModel::FolderNode {
 public:
  static std::shared_ptr<APIResponseFolderObject> create(const OrvantaPlatform::Map& json);

  // Filled by no call of the plug-in.
  const std::optional<std::vector<std::shared_ptr<APIResponseNodeObject>>>& childNodes() const {
    return childNodes_;
  }
  const std::optional<std::vector<std::shared_ptr<APIResponseFolderObject>>>& childFolders() const {
    return childFolders_;
  }
  const std::shared_ptr<OrvantaAPI::TQAPIResponseFolderNode>& apiResponseFolderNode() const {
    return apiResponseFolderNode_;
  }
  // Every access type and privacy level, in case order.
  std::vector<OrvantaModel::NodeSecurityType> availableAccessTypes() const;
  std::vector<OrvantaModel::NodePrivacyLevel> availablePrivacyLevels() const;

  // The number of child nodes, 0 without any.
  std::optional<std::int64_t> childCount() const override;
  // True with child nodes, else the record's value.
  std::optional<bool> hasChildren() const override;

 protected:
  APIResponseFolderObject() = default;
  const char* typeName() const override { return "APIResponseFolderObject"; }

 private:
  std::optional<std::vector<std::shared_ptr<APIResponseNodeObject>>> childNodes_;
  std::optional<std::vector<std::shared_ptr<APIResponseFolderObject>>> childFolders_;
  std::shared_ptr<OrvantaAPI::TQAPIResponseFolderNode> apiResponseFolderNode_;
};

// The signed-in user.
class APIResponseUserObject : public APIResponseObject {
 public:
  static std::shared_ptr<APIResponseUserObject> create(const OrvantaPlatform::Map& json);

  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& refTag() const { return refTag_; }
  const std::optional<std::string>& webUri() const { return webUri_; }
  const std::optional<std::string>& passwordHint() const { return passwordHint_; }
  const std::optional<std::string>& accountStatus() const { return accountStatus_; }
  const std::optional<std::string>& plan() const { return plan_; }
  std::optional<bool> isTrial() const { return isTrial_; }
  const std::optional<std::string>& unlockUri() const { return unlockUri_; }
  const std::shared_ptr<APIResponseMediaObject>& bioMedia() const { return bioMedia_; }
  const std::shared_ptr<APIResponseMediaObject>& coverMedia() const { return coverMedia_; }
  const std::optional<std::string>& rootUri() const { return rootUri_; }

 protected:
  APIResponseUserObject() = default;
  const char* typeName() const override { return "APIResponseUserObject"; }

 private:
  std::shared_ptr<APIResponseMediaObject> userMedia(std::string_view keyPath) const;

  std::optional<std::string> username_;
  std::optional<std::string> name_;
  std::optional<std::string> refTag_;
  std::optional<std::string> webUri_;
  std::optional<std::string> passwordHint_;
  std::optional<std::string> accountStatus_;
  std::optional<std::string> plan_;
  std::optional<bool> isTrial_;
  std::optional<std::string> unlockUri_;
  std::shared_ptr<APIResponseMediaObject> bioMedia_;
  std::shared_ptr<APIResponseMediaObject> coverMedia_;
  std::optional<std::string> rootUri_;
};

}  // namespace OrvantaAmbrelPlugin
