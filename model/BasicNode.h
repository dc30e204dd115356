/*
 * Implements the Node interface with a value that is filled once by its constructor and has no
 * setters. Getters return copies, so a string obtained from a node stays valid after the node is
 * gone.
 */
#pragma once

#include <optional>
#include <string>

#include "orvanta/model/Node.h"

namespace OrvantaModel {

// A plain node value.
class BasicNode : public Node {
 public:
  BasicNode(std::optional<NodePrivacyLevel> effectivePrivacyLevel,
            NodeSecurityType effectiveSecurityType, std::optional<bool> hasChildren,
            std::string name, std::string nodeID, NodeType nodeType,
            std::optional<NodePrivacyLevel> privacyLevel, NodeSecurityType securityType,
            std::string urlName, std::string webUri, std::string uri);

  // Stored separately from privacyLevel(), not computed from it or from a parent; the creator
  // supplies both. An empty optional means that no level was given.
  std::optional<NodePrivacyLevel> effectivePrivacyLevel() const override {
    return effectivePrivacyLevel_;
  }
  // Independent of securityType() in the same way: neither getter falls back on the other.
  NodeSecurityType effectiveSecurityType() const override { return effectiveSecurityType_; }
  // Has three states: true, false and not given. Testing the optional itself tells whether a value
  // exists, not whether there are children; an optional holding false still converts to true.
  std::optional<bool> hasChildren() const override { return hasChildren_; }
  std::string name() const override { return name_; }
  std::string nodeID() const override { return nodeID_; }
  NodeType nodeType() const override { return nodeType_; }
  std::optional<NodePrivacyLevel> privacyLevel() const override { return privacyLevel_; }
  NodeSecurityType securityType() const override { return securityType_; }
  std::string urlName() const override { return urlName_; }
  std::string webUri() const override { return webUri_; }
  std::string uri() const override { return uri_; }

 private:
  std::optional<NodePrivacyLevel> effectivePrivacyLevel_;
  NodeSecurityType effectiveSecurityType_;
  std::optional<bool> hasChildren_;
  std::string name_;
  std::string nodeID_;
  NodeType nodeType_;
  std::optional<NodePrivacyLevel> privacyLevel_;
  NodeSecurityType securityType_;
  std::string urlName_;
  std::string webUri_;
  std::string uri_;
};

}  // namespace OrvantaModel
