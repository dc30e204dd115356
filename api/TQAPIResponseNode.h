#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/api/TQAPIResponseObject.h"
#include "orvanta/model/Node.h"

namespace OrvantaAPI {

// A node object of the service. "EffectivePrivacy", "HasChildren" and
// "Privacy" are tolerant (any failure leaves them empty); every other key is
// required.
class TQAPIResponseNode : public TQAPIResponseObject, public virtual OrvantaModel::Node {
 public:
  std::optional<OrvantaModel::NodePrivacyLevel> effectivePrivacyLevel() const override {
    return effectivePrivacyLevel_;
  }
  OrvantaModel::NodeSecurityType effectiveSecurityType() const override {
    return effectiveSecurityType_;
  }
  std::optional<bool> hasChildren() const override { return hasChildren_; }
  std::string name() const override { return name_; }
  std::string nodeID() const override { return nodeID_; }
  OrvantaModel::NodeType nodeType() const override { return nodeType_; }
  std::optional<OrvantaModel::NodePrivacyLevel> privacyLevel() const override {
    return privacyLevel_;
  }
  OrvantaModel::NodeSecurityType securityType() const override { return securityType_; }
  std::string urlName() const override { return urlName_; }
  std::string webUri() const override { return webUri_; }

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseNode() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  std::optional<OrvantaModel::NodePrivacyLevel> effectivePrivacyLevel_;
  OrvantaModel::NodeSecurityType effectiveSecurityType_ = OrvantaModel::NodeSecurityType::none;
  std::optional<bool> hasChildren_;
  std::string name_;
  std::string nodeID_;
  OrvantaModel::NodeType nodeType_ = OrvantaModel::NodeType::folder;
  std::optional<OrvantaModel::NodePrivacyLevel> privacyLevel_;
  OrvantaModel::NodeSecurityType securityType_ = OrvantaModel::NodeSecurityType::none;
  std::string urlName_;
  std::string webUri_;
};

// A folder node. Decoding leaves the child count empty; whoever learns it
// sets it.
class TQAPIResponseFolderNode : public TQAPIResponseNode, public virtual OrvantaModel::FolderNode {
 public:
  std::optional<std::int64_t> childCount() const override;
  void setChildCount(std::optional<std::int64_t> count);

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseFolderNode() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  // The one field written after decoding, possibly from another thread.
  std::atomic<std::int64_t> childCount_{kNoCount};
  static constexpr std::int64_t kNoCount = INT64_MIN;
};

// An album record: its "Uri" and a tolerant "ImageCount".
class TQAPIResponseAlbum : public TQAPIResponseObject, public virtual OrvantaModel::Album {
 public:
  std::optional<std::int64_t> imageCount() const override { return imageCount_; }

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseAlbum() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  std::optional<std::int64_t> imageCount_;
};

// An album node: the node with its album record from the required expansion
// "Uris" → "Album" → "Album".
class TQAPIResponseAlbumNode : public TQAPIResponseNode, public virtual OrvantaModel::AlbumNode {
 public:
  std::shared_ptr<const OrvantaModel::Album> album() const override { return album_; }

 protected:
  friend class TQAPIResponseObject;
  TQAPIResponseAlbumNode() = default;
  OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json) override;

 private:
  std::shared_ptr<const TQAPIResponseAlbum> album_;
};

}  // namespace OrvantaAPI
