#pragma once

// What a state folder keeps of the service: a snapshot (state.json) and a
// journal of the changes made since (journal.jsonl, one JSON object a line,
// appended as they happen), so that a change costs the same however much
// the service holds. Loading replays the journal over the snapshot and
// folds both into a new snapshot. Uploaded bytes are appended to
// uploads.bin (a file per upload would cost a new file each time); large
// uploads keep the file they were received in, in uploads/. Passwords,
// one-time codes and tokens are never written.

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/platform/data/Value.h"

namespace OrvantaTesting {

class ServiceState;
struct UserRecord;
struct NodeRecord;
struct AlbumRecord;
struct ImageRecord;

class StateJournal {
 public:
  explicit StateJournal(std::string dir) : dir_(std::move(dir)) {}
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Reads the snapshot and the journal into `state` (which is empty), then
  // writes them as one new snapshot and starts an empty journal.
  bool load(ServiceState& state, std::string& error);
  // Appends one line per entry.
  bool append(const std::vector<OrvantaPlatform::Value>& entries);
  // Appends bytes to uploads.bin; where they start, or -1.
  std::int64_t store(const std::string& bytes);

  // The journal entries of records and events.
  static OrvantaPlatform::Value entry(const UserRecord& user);
  static OrvantaPlatform::Value entry(const NodeRecord& node);
  static OrvantaPlatform::Value entry(const AlbumRecord& album);
  static OrvantaPlatform::Value entry(const ImageRecord& image);
  static OrvantaPlatform::Value eventEntry(const OrvantaPlatform::Value& event);

 private:
  bool writeSnapshot(const ServiceState& state, std::string& error);
  bool openJournal(std::string& error);

  std::string dir_;
  std::int64_t generation_ = 0;
  int fd_ = -1;
  int bytesFd_ = -1;
  std::int64_t bytesEnd_ = 0;
};

}  // namespace OrvantaTesting
