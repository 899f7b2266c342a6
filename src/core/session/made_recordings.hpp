#pragma once
// The recordings this program made and handed to the page (the paths that
// ending a capture answered), so that an upload can insist on one of them:
// the page names the file to send and delete, and nothing but the program's
// own recordings may be sent or deleted on its word.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> files_;
};

// Whether the path, as written, has a ".." part anywhere.
bool climbs_up(std::string_view path);

}  // namespace vantorell::session
