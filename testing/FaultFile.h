#pragma once

// Faults from a file, for the stand-alone emulator: a JSON list of faults,
// read again whenever the file changes, so that faults can be tried from a
// shell. The format is in testing/README.md ("Faults from a file").

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/testing/Emulator.h"

namespace OrvantaTesting {

// The faults of a file's text, each with its path; false and `error` when
// the text is not a list of valid faults.
bool parseFaults(const std::string& text, std::vector<std::pair<std::string, Fault>>& faults,
                 std::string& error);

class FaultFile {
 public:
  explicit FaultFile(std::string path) : path_(std::move(path)) {}

  enum class Outcome { Unchanged, Loaded, Failed };
  // When the file changed since the last call (or on the first), replaces
  // the emulator's faults with the file's; a missing file means none. A file
  // that cannot be read or holds an invalid list leaves the faults in force.
  // `message` says what happened for Loaded and Failed.
  Outcome refresh(Emulator& emulator, std::string& message);

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::string path_;
  bool loaded_ = false;
  Stamp stamp_;
};

}  // namespace OrvantaTesting
