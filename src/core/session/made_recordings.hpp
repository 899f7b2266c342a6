#pragma once
// The recordings this program made and handed to the page (the paths that
// ending a capture answered), so that an upload can insist on one of them:
// the page names the file to send and delete, and nothing but the program's
// own recordings may be sent or deleted on its word. The list can be kept in
// a file, so that a recording whose upload failed or was cut off by a quit
// can still be sent after the program starts again.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vantorell::session {

class MadeRecordings {
 public:
  // Notes a recording just completed; `page_path` is the text the page is
  // given for it. The file's real place is kept with links resolved.
  void add(const std::string& page_path, const std::filesystem::path& file);

  // Where the recording the page calls `page_path` lies now, when this
  // program made it and it is still a plain file at the place it was made
  // (or kept) in. Refused, before any file is opened: a path that climbs
  // with "..", a path that was never handed out, a file replaced by a link
  // or by anything but a file. A recording that is gone answers "Recording
  // file not found".
  Result<std::filesystem::path> vet(std::string_view page_path) const;

  // The recording now lies at `file` (kept after a failed upload).
  void moved(std::string_view page_path, const std::filesystem::path& file);

  // The recording is gone (sent or too small, then deleted).
  void forget(std::string_view page_path);

  // Marks the recording as being uploaded; false when an upload of it is
  // under way already (two would share one compressed copy, and the second
  // could delete what the first still sends).
  bool begin_upload(std::string_view page_path);
  void end_upload(std::string_view page_path);

  // From now on keeps the list in `list_file` (rewritten whole, by a rename,
  // at each change), after taking in the recordings it names that are still
  // this program's own: a plain file, reached without links, named as the
  // program names its recordings, directly in one of `folders` (where the
  // program records and keeps recordings). Any other entry is dropped: the
  // file is the user's, but what it names is sent and deleted on the page's
  // word. The recordings taken in.
  std::vector<std::filesystem::path> persist_in(const std::filesystem::path& list_file,
                                                const std::vector<std::filesystem::path>& folders);

 private:
  // Writes the list to `list_file_`, if one is kept; under mutex_.
  void save_locked() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> files_;
  std::set<std::string, std::less<>> uploading_;
  std::optional<std::filesystem::path> list_file_;
};

// Whether the path, as written, has a ".." part anywhere.
bool climbs_up(std::string_view path);

}  // namespace vantorell::session
