/*
 * Holds the BasicNode constructor, which takes its strings by value and moves them into the
 * members.
 */
#include "orvanta/model/BasicNode.h"

#include <utility>

namespace OrvantaModel {

// Arguments of the same type stand side by side (name and nodeID; urlName, webUri and uri), so a
// swapped pair compiles without complaint. Values are stored as given, with no check for empty
// strings.
BasicNode::BasicNode(std::optional<NodePrivacyLevel> effectivePrivacyLevel,
                     NodeSecurityType effectiveSecurityType, std::optional<bool> hasChildren,
                     std::string name, std::string nodeID, NodeType nodeType,
                     std::optional<NodePrivacyLevel> privacyLevel, NodeSecurityType securityType,
                     std::string urlName, std::string webUri, std::string uri)
    : effectivePrivacyLevel_(effectivePrivacyLevel),
      effectiveSecurityType_(effectiveSecurityType),
      hasChildren_(hasChildren),
      name_(std::move(name)),
      nodeID_(std::move(nodeID)),
      nodeType_(nodeType),
      privacyLevel_(privacyLevel),
      securityType_(securityType),
      urlName_(std::move(urlName)),
      webUri_(std::move(webUri)),
      uri_(std::move(uri)) {}

}  // namespace OrvantaModel
