#include "orvanta/foundation/core/TQSystemUtils.h"

#include <mutex>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQKeychainWrapper.h"
#include "orvanta/platform/data/UUID.h"

namespace OrvantaCore {

namespace {

// Read from any thread, replaceable by a caller: kept under a lock.
struct Identifier {
  // Guards value; it is not recursive, so nothing called while it is held may ask for the main
  // bundle identifier.
  std::mutex mutex;
  std::optional<std::string> value;
};

Identifier& identifier() {
  // Never destroyed: log lines ask for it while the process exits.
  static Identifier* const id = new Identifier();
  return *id;
}

}  // namespace

std::string TQSystemUtils::identifierForMainBundle(const OrvantaPlatform::Bundle& mainBundle) {
  const auto& path = mainBundle.bundlePath();
  // A path with a trailing slash has an empty filename, so its parent supplies the last component.
  auto last = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (last.extension() == ".appex") {
    auto trimmed = path.has_filename() ? path : path.parent_path();
    // For "/Apps/Host.app/PlugIns/Share.appex", two steps up give "/Apps/Host.app".
    auto container = trimmed.parent_path().parent_path();
    auto bundle = OrvantaPlatform::Bundle::atPath(container);
    if (!bundle) return "";
    return bundle->bundleIdentifier().value_or("");
  }
  return mainBundle.bundleIdentifier().value_or("");
}

std::string TQSystemUtils::mainBundleIdentifier() {
  auto& id = identifier();
  std::lock_guard lock(id.mutex);
  if (!id.value) {
    auto main = OrvantaPlatform::Bundle::main();
    // An empty result is cached too, so a missing main bundle is not looked up again.
    id.value = main ? identifierForMainBundle(*main) : std::string();
  }
  return *id.value;
}

void TQSystemUtils::setMainBundleIdentifier(std::string value) {
  auto& id = identifier();
  std::lock_guard lock(id.mutex);
  id.value = std::move(value);
}

std::string TQSystemUtils::sharedGroupName() {
  return "group." + mainBundleIdentifier();
}

std::optional<std::string> TQSystemUtils::getInstallationID() {
  using Key = TQKeychainWrapper::TQKeychainKey;
  {
    TQKeychainWrapper store(mainBundleIdentifier());
    if (auto stored = store.dictionary(Key::identifier, std::nullopt))
      if (auto ifv = stored->find(KeychainIFVKeys::ifv); ifv && ifv->asString())
        return *ifv->asString();
  }
  std::string text = OrvantaPlatform::makeUUIDString();
  TQKeychainWrapper store(mainBundleIdentifier());
  // A failed save is only logged: the caller still gets the new text, but the next call finds
  // nothing stored and makes another.
  if (!store.set(OrvantaPlatform::Map{{KeychainIFVKeys::ifv, text}}, Key::identifier,
                 OrvantaPlatform::KeychainAccessibility::AfterFirstUnlock))
    log().error(DefaultLogs::global, "Failed to save installation ID to keychain.");
  return text;
}

}  // namespace OrvantaCore
