/*
 * Keeps an emulator's faults in step with a JSON file. refresh() compares the file's stat data
 * with the stamp of the last look, and only on a difference reads the text and hands it to
 * parseFaults(), which checks entry by entry through parseFault(). A list counts as a whole: one
 * bad entry leaves both the caller's vector and the emulator's faults as they were.
 */
#include "orvanta/testing/FaultFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace OrvantaTesting {

using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// refresh() spells this limit out in its message, so the two have to change together.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// Names match exactly, case included. parseFault() repeats them by hand in its error text, so a
// new kind goes in both places.
const std::map<std::string, Fault::Kind, std::less<>>& kindsByName() {
  static const std::map<std::string, Fault::Kind, std::less<>> kKinds = {
      {"Status", Fault::Kind::Status},
      {"MalformedJSON", Fault::Kind::MalformedJSON},
      {"Redirect", Fault::Kind::Redirect},
      {"Delay", Fault::Kind::Delay},
      {"Drop", Fault::Kind::Drop},
      {"Trickle", Fault::Kind::Trickle},
      {"DropRequest", Fault::Kind::DropRequest}};
  return kKinds;
}

// On failure `path` and `fault` may be partly filled, so the caller passes fresh ones and drops
// them.
bool parseFault(const Map& entry, std::string& path, Fault& fault, std::string& error) {
  // An absent field leaves `into` alone and so keeps the default from Fault; only a wrong type is
  // an error.
  auto text = [&](const char* key, std::string& into) {
    const Value* v = entry.find(key);
    if (!v) return true;
    if (!v->asString()) {
      error = std::string("\"") + key + "\" must be text";
      return false;
    }
    into = *v->asString();
    return true;
  };
  // `assign` runs only after the range check, which is what lets the callers cast down: a status
  // is at most 599 and fits an int.
  auto integer = [&](const char* key, std::int64_t min, std::int64_t max, auto assign) {
    const Value* v = entry.find(key);
    if (!v) return true;
    auto n = v->asInteger();
    if (!n || *n < min || *n > max) {
      error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) +
              " to " + std::to_string(max);
      return false;
    }
    assign(*n);
    return true;
  };
  // Unknown names are refused, so a slip such as "delayMS" is reported instead of ignored. A new
  // field must be listed here as well as read below.
  for (const auto& [key, value] : entry) {
    static const char* kKeys[] = {"path",    "kind",     "status",    "body",
                                  "delayMs", "location", "dropAfter", "chunkSize",
                                  "exact",   "method",   "host",      "times"};
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) {
      error = "unknown field \"" + key + "\"";
      return false;
    }
  }
  const Value* pathValue = entry.find("path");
  if (!pathValue || !pathValue->asString()) {
    error = "\"path\" (text) is required";
    return false;
  }
  path = *pathValue->asString();
  std::string kind;
  // An absent "kind" leaves the text empty, which is no key of the table, so it gets the same
  // error as a misspelled one.
  if (!text("kind", kind)) return false;
  auto found = kindsByName().find(kind);
  if (found == kindsByName().end()) {
    error =
        "\"kind\" must be one of Status, MalformedJSON, Redirect, Delay, Drop, Trickle, "
        "DropRequest";
    return false;
  }
  fault.kind = found->second;
  if (const Value* exact = entry.find("exact")) {
    if (!exact->asBool()) {
      error = "\"exact\" must be true or false";
      return false;
    }
    fault.exactPath = *exact->asBool();
  }
  if (const Value* times = entry.find("times")) {
    auto n = times->asInteger();
    // FaultInjector::plan() counts down positive values only, so -1 lasts until the list is
    // replaced.
    if (!n || (*n != -1 && *n < 1) || *n > 1000000) {
      error = "\"times\" must be -1 (until changed) or a count of at least 1";
      return false;
    }
    fault.times = static_cast<int>(*n);
  }
  constexpr std::int64_t kLarge = std::int64_t(1) << 40;
  return text("body", fault.body) && text("location", fault.location) &&
         text("method", fault.method) && text("host", fault.host) &&
         integer("status", 100, 599, [&](std::int64_t n) { fault.status = static_cast<int>(n); }) &&
         integer("delayMs", 0, kLarge,
                 [&](std::int64_t n) { fault.delay = std::chrono::milliseconds(n); }) &&
         integer("dropAfter", 0, kLarge,
                 [&](std::int64_t n) { fault.dropAfter = static_cast<std::size_t>(n); }) &&
         integer("chunkSize", 1, kLarge,
                 [&](std::int64_t n) { fault.chunkSize = static_cast<std::size_t>(n); });
}

}  // namespace

bool parseFaults(const std::string& text, std::vector<std::pair<std::string, Fault>>& faults,
                 std::string& error) {
  auto parsed = Value::fromJSON(text);
  if (!parsed || !parsed->asArray()) {
    error = "not a JSON list of faults";
    return false;
  }
  // Built aside and moved out only after the last entry passed.
  std::vector<std::pair<std::string, Fault>> out;
  const auto& entries = *parsed->asArray();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Map* entry = entries[i].asMap();
    std::string path, problem;
    Fault fault;
    if (!entry) {
      problem = "not an object";
    } else if (!parseFault(*entry, path, fault, problem)) {
      // problem says why
    } else {
      out.emplace_back(std::move(path), std::move(fault));
      continue;
    }
    // The index counts from 0, so a bad second entry reads "fault 1: ...".
    error = "fault " + std::to_string(i) + ": " + problem;
    return false;
  }
  faults = std::move(out);
  return true;
}

FaultFile::Outcome FaultFile::refresh(Emulator& emulator, std::string& message) {
  Stamp now;
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    now.exists = true;
    now.device = static_cast<std::uint64_t>(info.st_dev);
    now.inode = static_cast<std::uint64_t>(info.st_ino);
    now.size = static_cast<std::uint64_t>(info.st_size);
    now.modifiedNanoseconds =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  } else if (errno != ENOENT) {
    // If the file was missing at the last load, a path that now cannot be examined is treated as
    // no change.
    if (loaded_ && !stamp_.exists) return Outcome::Unchanged;
    message = path_ + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  // Device and inode also catch a file swapped in by a rename with equal size and time. loaded_ is
  // needed because the stamp of a missing file equals the initial one, and the first call must
  // still report.
  if (loaded_ && now == stamp_) return Outcome::Unchanged;

  std::vector<std::pair<std::string, Fault>> faults;
  if (now.exists) {
    if (!S_ISREG(info.st_mode) || now.size > kMaxFileSize) {
      // Remembered although refused, so that once a list has loaded, the same bad file is not
      // reported at each look.
      stamp_ = now;
      message = path_ + ": not a regular file of at most 1 MiB; the faults in force stay";
      return Outcome::Failed;
    }
    // The stamp predates this read, so a write landing afterwards normally shows as a change at
    // the next call.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !parseFaults(text.str(), faults, error)) {
      // Until the file changes again; an editor may be half-way through.
      stamp_ = now;
      message = path_ + ": " + (in ? error : std::string("cannot be read")) +
                "; the faults in force stay";
      return Outcome::Failed;
    }
  }
  // Reached with an empty vector when the file is gone, which drops all faults. File order
  // matters, as plan() uses the first match. A reload also restarts the counts: a used-up fault
  // with "times" 3 is good for three more.
  emulator.clearFaults();
  for (auto& [path, fault] : faults) emulator.injectFault(path, std::move(fault));
  loaded_ = true;
  stamp_ = now;
  message = std::to_string(faults.size()) + (faults.size() == 1 ? " fault" : " faults") + " from " +
            path_;
  return Outcome::Loaded;
}

}  // namespace OrvantaTesting
