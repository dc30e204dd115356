#include "orvanta/testing/areas/NodesArea.h"

#include <cctype>
#include <cstdint>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/testing/RequestParameters.h"

namespace OrvantaTesting {

using OrvantaPlatform::Array;
using OrvantaPlatform::equalsIgnoringCase;
using OrvantaPlatform::Map;

namespace {

// Code points of UTF-8 text; invalid bytes count as one code point each.
std::vector<std::uint32_t> codePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0
    // gives 3. A stray continuation byte such as 0x80 lies below 0xC0 and is taken as a code point
    // of its own.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask drops the length bits of the lead byte, keeping 5, 4 or 3 bits for sequences of
    // two, three or four bytes. For 0xC3 0xA9 this gives 3, and the loop then makes (3 << 6) |
    // 0x29 = 0xE9.
    std::uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    std::size_t j = 1;
    // Ends early when the text does, so a cut-off sequence still yields one code point. As j
    // starts at 1, the outer loop moves on by at least one byte each time.
    for (; j <= static_cast<std::size_t>(extra) && i + j < text.size(); ++j) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    }
    out.push_back(cp);
    i += j;
  }
  return out;
}

// Returns the message for the first rule the name breaks, or nothing when it may be used.
std::optional<std::string> urlNameProblem(const std::string& urlName) {
  std::vector<std::uint32_t> cps = codePoints(urlName);
  if (cps.empty()) return "UrlName must not be empty";
  // The limit counts code points, not bytes: 64 two-byte letters take 128 bytes and still fit.
  if (cps.size() > 64) return "UrlName must be at most 64 characters";
  std::uint32_t first = cps.front();
  // Only an ASCII first character is held to this rule, so "é" may start a name while "a" and "-"
  // may not.
  if (first < 0x80 && !((first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9'))) {
    return "UrlName must start with a capital letter or a number";
  }
  for (std::uint32_t cp : cps) {
    bool ok = cp >= 0x80 || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
              (cp >= '0' && cp <= '9') || cp == '-';
    if (!ok) return "UrlName may contain only letters, numbers and hyphens";
  }
  return std::nullopt;
}

// The service's own URL name for a title without one.
std::string makeUrlName(const std::string& title) {
  // A view of the title, so trimming moves its ends without copying.
  std::string_view t = title;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out;
  std::size_t count = 0;
  // Counts characters rather than bytes and stops at 60, below the 64 that urlNameProblem allows.
  for (std::size_t i = 0; i < t.size() && count < 60;) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length == 1) {
      // Other single bytes become hyphens, one for one: "my trip 2" turns into "my-trip-2" here
      // and into "My-trip-2" once the first letter is raised below.
      out.push_back(std::isalnum(c) || c == '-' ? static_cast<char>(c) : '-');
    } else {
      // Longer characters are copied whole, so the limit cannot cut one in half. substr stops at
      // the end of the text if the last sequence is incomplete.
      out.append(t.substr(i, length));
    }
    i += length;
    ++count;
  }
  // urlNameProblem wants a capital or a number first. In ASCII a capital lies 32 below its small
  // letter: "t" is 116, "T" is 84.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  // Reached by a title of nothing but spaces or tabs, which createChild does not count as an empty
  // name.
  if (out.empty()) out = "Untitled";
  return out;
}

// The code appears twice in an image's URL, as a folder and in the file name.
struct SizeChoice {
  const char* code;
  int width;
  int height;
};

// The dimensions are fixed for each name and do not depend on the stored image. An empty or
// unknown name falls through to "O".
SizeChoice sizeFor(const std::string& maxSize) {
  if (maxSize == "ImageSizeThumb") return {"Th", 150, 113};
  if (maxSize == "ImageSizeSmall") return {"S", 400, 300};
  if (maxSize == "ImageSizeMedium") return {"M", 600, 450};
  if (maxSize == "ImageSizeLarge") return {"L", 800, 600};
  if (maxSize == "ImageSizeXLarge") return {"XL", 1024, 768};
  if (maxSize == "ImageSizeX2Large") return {"X2", 1280, 960};
  if (maxSize == "ImageSizeX3Large") return {"X3", 1600, 1200};
  return {"O", 2000, 1500};
}

// "<key>-0" and "<key>" both name the image <key>.
std::string imageKeyOf(const std::string& text) {
  // Without a hyphen, find gives npos and substr returns the whole text; "abc-0" gives "abc".
  // Image keys must therefore hold no hyphen themselves.
  return text.substr(0, text.find('-'));
}

}  // namespace

void NodesArea::addRoutes(RouteTable& routes) {
  routes.add(ServiceFamily::API, {"GET", "HEAD"}, "/api/v2!authuser",
             [this](RouteCall& call) { return authUser(call); });
  routes.add(ServiceFamily::API, {"POST"}, "/api/v2/node/{id}!children",
             [this](RouteCall& call) { return createChild(call); });

  // Registers a resolver that receives the area as its first argument, so the lambdas below need
  // not capture it. The resolver is copied into the stored handler because it has to outlive this
  // call.
  auto on = [&](const std::string& pattern, auto resolver) {
    routes.addResource(pattern, [this, resolver](const PathCaptures& c, const Map& args) {
      return resolver(this, c, args);
    });
  };
  // The empty action stands for the resource itself; the others are appended after "!", so
  // "children" registers "/api/v2/node/{id}!children". The resolver receives the bare action and
  // branches on it.
  for (const char* action : {"", "children", "parents"}) {
    std::string suffix = *action ? std::string("!") + action : std::string();
    on("/api/v2/node/{id}" + suffix,
       [action = std::string(action)](NodesArea* self, const PathCaptures& c, const Map&) {
         return self->node(c.at("id"), action);
       });
  }
  on("/api/v2/album/{key}/image/{image}", [](NodesArea* self, const PathCaptures& c, const Map&) {
    return self->albumImage(c.at("key"), c.at("image"));
  });
  for (const char* action : {"", "images"}) {
    std::string suffix = *action ? std::string("!") + action : std::string();
    on("/api/v2/album/{key}" + suffix,
       [action = std::string(action)](NodesArea* self, const PathCaptures& c, const Map&) {
         return self->album(c.at("key"), action);
       });
  }
  on("/api/v2/highlight/node/{id}", [](NodesArea* self, const PathCaptures& c, const Map&) {
    return self->highlight(c.at("id"));
  });
  for (const char* action : {"", "sizes", "largestimage", "metadata"}) {
    std::string suffix = *action ? std::string("!") + action : std::string();
    on("/api/v2/image/{key}" + suffix,
       [action = std::string(action)](NodesArea* self, const PathCaptures& c, const Map& args) {
         // The "-0" is stripped here, so the resolver looks the image up by its plain key.
         return self->image(imageKeyOf(c.at("key")), action, args);
       });
  }
  for (const char* action : {"", "bioimage", "trial"}) {
    std::string suffix = *action ? std::string("!") + action : std::string();
    on("/api/v2/user/{name}" + suffix,
       [action = std::string(action)](NodesArea* self, const PathCaptures& c, const Map&) {
         return self->user(c.at("name"), action);
       });
  }
}

ResolvedResource NodesArea::node(const std::string& id, const std::string& action) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  ResolvedResource r;
  NodeRecord* node = state.node(id);
  if (!node) return r;
  r.owner = node->user;
  // Uses the effective privacy from the views rather than the node's own field.
  r.isPublic = views.effectivePrivacy(*node) == "Public";
  r.locator = "Node";
  if (action.empty()) {
    r.value = views.node(*node);
  } else if (action == "children") {
    Array children;
    for (const auto& childId : node->children) {
      // A child id without a record is skipped instead of failing the whole list.
      if (NodeRecord* child = state.node(childId)) children.push_back(views.node(*child));
    }
    r.value = children;
  } else {
    // Serves "parents", the one action left of those addRoutes registers. A new action needs a
    // branch of its own, or it would be answered with this list.
    Array parents;
    // Walks upwards, nearest parent first, until a parent id has no record.
    for (NodeRecord* p = state.node(node->parentId); p; p = state.node(p->parentId)) {
      parents.push_back(views.node(*p));
      // Bounds the walk should the parent links ever form a loop: it stops once 65 entries are
      // collected.
      if (parents.size() > 64) break;
    }
    r.value = parents;
  }
  r.found = true;
  return r;
}

ResolvedResource NodesArea::album(const std::string& key, const std::string& action) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  ResolvedResource r;
  AlbumRecord* album = state.album(key);
  if (!album) return r;
  NodeRecord* node = state.node(album->nodeId);
  r.owner = album->user;
  // With no node to ask for its privacy, the album counts as public. The resolvers albumImage and
  // image follow the same rule.
  r.isPublic = !node || views.effectivePrivacy(*node) == "Public";
  if (action.empty()) {
    r.locator = "Album";
    r.value = views.album(*album);
  } else {
    // Serves "images", in the order the album keeps them, skipping keys without a record.
    Array list;
    for (const auto& imageKey : album->images) {
      if (ImageRecord* image = state.image(imageKey)) list.push_back(views.image(*image, true));
    }
    r.locator = "AlbumImage";
    r.value = list;
  }
  r.found = true;
  return r;
}

ResolvedResource NodesArea::albumImage(const std::string& albumKey, const std::string& imagePart) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  ResolvedResource r;
  AlbumRecord* album = state.album(albumKey);
  if (!album) return r;
  NodeRecord* node = state.node(album->nodeId);
  r.owner = album->user;
  r.isPublic = !node || views.effectivePrivacy(*node) == "Public";
  // An empty image part names the album itself.
  if (imagePart.empty()) {
    r.locator = "Album";
    r.value = views.album(*album);
    r.found = true;
    return r;
  }
  ImageRecord* image = state.image(imageKeyOf(imagePart));
  // The image must lie in the album the path names; an image of another album is not found, even
  // though its key exists.
  if (!image || image->albumKey != album->key) return r;
  r.locator = "AlbumImage";
  r.value = views.image(*image, true);
  r.found = true;
  return r;
}

ResolvedResource NodesArea::highlight(const std::string& nodeId) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  ResolvedResource r;
  NodeRecord* node = state.node(nodeId);
  if (!node) return r;
  // The newest image of the album, or of the first album below a folder.
  const AlbumRecord* album = state.album(node->albumKey);
  // Only a folder without an album of its own searches below itself, in node order, and takes the
  // first album that has images. An album node whose album is empty does not search and ends as
  // not found.
  if (!album && node->type == "Folder") {
    for (const auto& id : state.nodeOrder) {
      const NodeRecord* n = state.node(id);
      const AlbumRecord* a = n ? state.album(n->albumKey) : nullptr;
      if (a && !a->images.empty() && state.isWithin(*n, node->id)) {
        album = a;
        break;
      }
    }
  }
  if (!album || album->images.empty()) return r;
  ImageRecord* image = state.image(album->images.back());
  if (!image) return r;
  // Owner and privacy are those of the node asked for, not of the album in which the image was
  // found.
  r.owner = node->user;
  r.isPublic = views.effectivePrivacy(*node) == "Public";
  r.locator = "Image";
  r.value = views.image(*image, true);
  r.found = true;
  return r;
}

ResolvedResource NodesArea::image(const std::string& key, const std::string& action,
                                  const Map& args) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  const std::string& domain = service_.options.domain;
  ResolvedResource r;
  ImageRecord* image = state.image(key);
  if (!image) return r;
  const AlbumRecord* album = state.album(image->albumKey);
  const NodeRecord* node = album ? state.node(album->nodeId) : nullptr;
  r.owner = image->user;
  r.isPublic = !node || views.effectivePrivacy(*node) == "Public";
  std::string imageUri = "/api/v2/image/" + image->key + "-0";
  std::string ext = fileExtension(image->fileName);
  // The extension goes into the URLs below, so a file name without one is given "jpg".
  if (ext.empty()) ext = "jpg";
  if (action.empty()) {
    r.locator = "Image";
    r.value = views.image(*image, false);
  } else if (action == "sizes") {
    Map uris{{"LargestImage", uriEntry(imageUri + "!largestimage", "LargestImage", false,
                                       "Largest size available")},
             {"ImageSizeCustom",
              uriEntry(imageUri + "!sizecustom", "ImageSizeCustom", false, "Custom size")}};
    // Offered for video names only, in addition to the two entries above.
    if (isVideoName(image->fileName)) {
      uris.set("VideoSMIL", uriEntry(imageUri + "!smil", "VideoSMIL", false, "SMIL document"));
    }
    r.locator = "ImageSizes";
    // "#size#" stays in the template as a placeholder, once for the folder and once in the file
    // name. Filling in "Th" for key abc and a jpg gives a path ending in "/0/Th/i-abc-Th.jpg".
    r.value = Map{{"Uri", imageUri + "!sizes"},
                  {"ImageUrlTemplate", "https://photos." + domain + "/photos/i-" + image->key +
                                           "/0/#size#/i-" + image->key + "-#size#." + ext},
                  {"UsableSizes", Array{"Th", "S", "M", "L", "XL"}},
                  {"Uris", uris}};
  } else if (action == "largestimage") {
    std::string maxSize;
    // A MaxSize that is missing or not text leaves the name empty, for which sizeFor gives "O" at
    // 2000 by 1500.
    if (const Value* v = args.find("MaxSize"); v && v->asString()) maxSize = *v->asString();
    SizeChoice size = sizeFor(maxSize);
    r.locator = "LargestImage";
    // For ImageSizeMedium, key abc and a jpg, the Url ends in "M/i-abc-M.jpg" and the dimensions
    // are 600 by 450. Size and MD5 come from the image record whichever size is chosen, and the
    // Uri repeats MaxSize only when one was given.
    r.value =
        Map{{"Uri", imageUri + "!largestimage" + (maxSize.empty() ? "" : "?MaxSize=" + maxSize)},
            {"Url", views.photosBase(image->key) + size.code + "/i-" + image->key + "-" +
                        size.code + "." + ext},
            {"Ext", ext},
            {"Width", size.width},
            {"Height", size.height},
            {"Size", static_cast<long long>(image->size)},
            {"MD5", image->md5},
            {"Usable", true}};
  } else {
    r.locator = "ImageMetadata";
    // Both dates are the upload date.
    r.value = Map{{"Uri", imageUri + "!metadata"},
                  {"DateTimeCreated", isoDate(image->dateUploaded)},
                  {"DateTimeModified", isoDate(image->dateUploaded)}};
  }
  r.found = true;
  return r;
}

ResolvedResource NodesArea::user(const std::string& name, const std::string& action) {
  ServiceState& state = service_.state;
  const ResourceViews& views = service_.views;
  ResolvedResource r;
  UserRecord* user = state.user(name);
  if (!user) return r;
  r.owner = user->name;
  r.isPublic = true;
  if (action.empty()) {
    r.locator = "User";
    r.value = views.user(*user);
  } else if (action == "bioimage") {
    AlbumRecord* bio = state.album(user->bioAlbumKey);
    // Takes the last image of the bio album. A user without such an album, or with an empty one,
    // has no bio image, and the resource is not found.
    ImageRecord* image = bio && !bio->images.empty() ? state.image(bio->images.back()) : nullptr;
    if (!image) return r;
    r.locator = "BioImage";
    r.value = views.image(*image, true);
  } else {
    // Takes back the public flag set above: of the three user resources, the trial alone is not
    // public.
    r.isPublic = false;
    r.locator = "UserTrial";
    r.value = Map{{"Uri", "/api/v2/user/" + user->name + "!trial"},
                  {"Status", "NotInTrial"},
                  {"DaysRemaining", 0}};
  }
  r.found = true;
  return r;
}

HttpResponse NodesArea::authUser(RouteCall& call) {
  UserRecord* user = service_.state.user(call.caller.user);
  if (!user) return envelope(call.request, 401, messageFor(401));
  // Reads the ordinary user resource on behalf of the caller, then changes its Uri in the finished
  // JSON.
  HttpResponse response =
      service_.resources.get(call.request, "/api/v2/user/" + user->name, call.caller);
  // Answered under the authuser URI.
  if (auto parsed = Value::fromJSON(response.body); parsed && parsed->isMap()) {
    // An answer without a "Response" object, such as an error, keeps its content.
    if (Value* r = parsed->asMap()->find("Response"); r && r->asMap()) {
      r->asMap()->set("Uri", "/api/v2!authuser");
    }
    response.body = parsed->toJSON();
  }
  return response;
}

// Checks run from the caller to the body: signed in (401), parent exists (404), parent is the
// caller's own (403), more than read permission (401), then the fields one after another (400).
// The state is not changed until createNode, so a refused request leaves nothing behind.
HttpResponse NodesArea::createChild(RouteCall& call) {
  const HttpRequest& request = call.request;
  const Caller& caller = call.caller;
  ServiceState& state = service_.state;
  const ApiResources& resources = service_.resources;
  if (caller.user.empty()) return envelope(request, 401, messageFor(401));
  const std::string& parentId = call["id"];
  std::string path = percentDecode(request.path);
  NodeRecord* parent = state.node(parentId);
  if (!parent) return envelope(request, 404, messageFor(404));
  if (parent->user != caller.user) return envelope(request, 403, messageFor(403));
  if (caller.permissions == "Read") return envelope(request, 401, messageFor(401));

  // Names the field under Options, Parameters, POST and repeats the text as the message. The
  // callers return at once, so an answer reports one problem at a time, the first in the order of
  // the checks.
  auto problem = [&](const std::string& field, const std::string& text) {
    Value problems =
        Map{{"Parameters", Map{{"POST", Array{Map{{"Name", field}, {"Problems", Array{text}}}}}}}};
    return envelope(request, 400, text, std::nullopt, {{"Options", problems}});
  };
  std::optional<Map> body = bodyParameters(request);
  if (!body) return problem("Body", "The body is not a JSON object");
  if (parent->type != "Folder") return problem("Parent", "Nodes can only be created in folders");

  std::string name = textMember(*body, "Name").value_or("");
  if (name.empty()) return problem("Name", "Name must not be empty");
  std::string type = textMember(*body, "Type").value_or("");
  if (type != "Folder" && type != "Album" && type != "Page") {
    return problem("Type", "Type must be one of Folder, Album, Page");
  }
  // A missing privacy means "Public", as a missing SecurityType below means "None"; the defaults
  // then pass the same check as given values.
  std::string privacy = textMember(*body, "Privacy").value_or("Public");
  if (privacy != "Public" && privacy != "Unlisted" && privacy != "Private") {
    return problem("Privacy", "Privacy must be one of Public, Unlisted, Private");
  }
  std::string security = textMember(*body, "SecurityType").value_or("None");
  if (security != "None" && security != "Password" && security != "GrantAccess") {
    return problem("SecurityType", "SecurityType must be one of None, Password, GrantAccess");
  }
  if (security == "Password" && textMember(*body, "Password").value_or("").empty()) {
    return problem("Password", "Password is required for SecurityType Password");
  }
  const Value* descriptionValue = body->find("Description");
  // Null is accepted besides text; a missing description ends up as empty text.
  if (descriptionValue && !descriptionValue->isString() && !descriptionValue->isNull()) {
    return problem("Description", "Description must be text");
  }
  std::string description = textMember(*body, "Description").value_or("");
  std::optional<std::string> givenUrlName = textMember(*body, "UrlName");
  // A missing UrlName is replaced by one made from the name, while one that is present without
  // being text is an error. The separate find tells the two apart.
  if (body->find("UrlName") && !givenUrlName) return problem("UrlName", "UrlName must be text");
  std::string urlName = givenUrlName.value_or(makeUrlName(name));
  // Applied to given and generated names alike.
  if (auto issue = urlNameProblem(urlName)) return problem("UrlName", *issue);
  bool autoRename = boolMember(*body, "AutoRename").value_or(false);

  bool inlineMode = false;
  // Read ahead of the conflict check because the 409 and the 201 answer both shape their node with
  // it.
  ExpansionConfig config = resources.requestConfig(request, inlineMode);
  Map expansions;
  if (NodeRecord* existing = state.childWithUrlName(parentId, urlName)) {
    if (!autoRename) {
      // The conflict answer carries the node that already has the name, listed under the path of
      // this request.
      Value node = service_.views.node(*existing);
      resources.applyConfig(node, config, inlineMode, expansions, caller.user);
      Value conflicts = Map{{path, Map{{"Node", node}}}};
      return envelope(request, 409, "A node with that UrlName already exists", std::nullopt,
                      {{"Conflicts", conflicts}});
    }
    std::string base = urlName;
    // Counts up until a name is free: with "Trip" and "Trip-2" taken, the node becomes "Trip-3".
    // Each try starts from base; adding to the last try would give "Trip-2-3".
    for (int n = 2; state.childWithUrlName(parentId, urlName); ++n) {
      urlName = base + "-" + std::to_string(n);
    }
  }
  // The reference is read again after persist, so persisting must leave the record where it is.
  NodeRecord& created =
      state.createNode(caller.user, parentId, name, urlName, type, privacy, security, description);
  service_.persist();
  Value node = service_.views.node(created);
  resources.applyConfig(node, config, inlineMode, expansions, caller.user);
  Map response{{"Uri", path}, {"Locator", "Node"}, {"LocatorType", "Object"}, {"Node", node}};
  std::vector<std::pair<std::string, Value>> extra;
  // Added only when applyConfig has collected something.
  if (!expansions.empty()) extra.emplace_back("Expansions", expansions);
  return envelope(request, 201, messageFor(201), Value(response), std::move(extra));
}

// Follows the state's node order and takes no account of privacy, so private nodes are listed too.
std::vector<Value> NodesArea::nodesOf(const std::string& user) {
  std::vector<Value> out;
  for (const auto& id : service_.state.nodeOrder) {
    const NodeRecord* node = service_.state.node(id);
    if (node && node->user == user) out.push_back(service_.views.node(*node));
  }
  return out;
}

// Adds a node for a test without a request. Any failure gives an empty string, and a URL name
// already used in the folder is refused rather than numbered. Unlike createChild, it does not
// check urlName and privacy, so the test must pass valid ones.
std::string NodesArea::addNode(const std::string& user, const std::string& type,
                               const std::string& name, const std::string& urlName,
                               const std::string& parentUri, const std::string& privacy) {
  ServiceState& state = service_.state;
  UserRecord* owner = state.user(user);
  if (!owner || (type != "Folder" && type != "Album" && type != "Page")) return {};
  // An empty parentUri stands for the user's root node. Otherwise the id is what follows the 13
  // characters of "/api/v2/node/", and a URI without that prefix gives an empty id.
  std::string parentId = parentUri.empty()                          ? owner->rootNodeId
                         : parentUri.rfind("/api/v2/node/", 0) == 0 ? parentUri.substr(13)
                                                                    : std::string();
  NodeRecord* parent = state.node(parentId);
  if (!parent || parent->user != user || parent->type != "Folder" ||
      state.childWithUrlName(parentId, urlName)) {
    return {};
  }
  NodeRecord& node = state.createNode(user, parentId, name, urlName, type, privacy, "None", "");
  service_.persist();
  return "/api/v2/node/" + node.id;
}

// URL names are checked for clashes only within one folder, so two albums of a user may share one;
// the first in node order is then returned. Case is ignored.
AlbumRecord* NodesArea::albumNamed(const std::string& user, const std::string& albumUrlName) {
  ServiceState& state = service_.state;
  for (const auto& id : state.nodeOrder) {
    NodeRecord* node = state.node(id);
    if (node && node->user == user && node->type == "Album" &&
        equalsIgnoringCase(node->urlName, albumUrlName)) {
      if (AlbumRecord* album = state.album(node->albumKey)) return album;
    }
  }
  return nullptr;
}

bool NodesArea::setAlbumImageCount(const std::string& user, const std::string& albumUrlName,
                                   int count) {
  AlbumRecord* album = albumNamed(user, albumUrlName);
  if (!album) return false;
  // Changes the count alone and leaves the list of images as it is, so a test can make the two
  // differ.
  album->imageCount = count;
  // The field was written directly, so the state has to be told of the change before persist is
  // called.
  service_.state.changed(*album);
  service_.persist();
  return true;
}

// Gives the stored count, not the length of the image list. No value means there is no such album,
// which differs from a count of 0.
std::optional<int> NodesArea::albumImageCount(const std::string& user,
                                              const std::string& albumUrlName) {
  AlbumRecord* album = albumNamed(user, albumUrlName);
  return album ? std::optional<int>(album->imageCount) : std::nullopt;
}

}  // namespace OrvantaTesting
