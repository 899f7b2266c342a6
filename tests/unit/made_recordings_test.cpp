// The program's own recordings across a restart: the list file takes back
// only what is still a recording of the program's, and one upload per
// recording runs at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/audio/recorder.hpp"
#include "core/session/made_recordings.hpp"

namespace {
namespace fs = std::filesystem;
using vantorell::session::MadeRecordings;

// Fixture for the tests that keep a list on disk. Both folders exist before a test body runs, so a
// path under either one can be written at once.
class MadeRecordingsList : public ::testing::Test {
 protected:
  // Clears what an aborted run may have left under the same name. The parent of `list_` is
  // deliberately not created here: the restart test relies on the class making it.
  void SetUp() override {
    // A folder per test: the tests run side by side as processes of their own.
    root_ = fs::path(::testing::TempDir()) /
            (std::string("made-recordings-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(folder_ = root_ / "recordings");
    fs::create_directories(elsewhere_ = root_ / "elsewhere");
    list_ = root_ / "data" / "recordings.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. Four bytes are enough for a recording to be accepted in these tests.
  static fs::path file(const fs::path& path, const std::string& bytes = "RIFF") {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A missing file reads as an empty string, so a check that some text is absent needs another
  // that expected text is present.
  std::string list_text() const {
    std::ifstream in(list_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_, folder_, elsewhere_, list_;
};

TEST_F(MadeRecordingsList, ARestartFindsTheRecordingsStillToBeSent) {
  const fs::path made = file(folder_ / "session-1700000000.wav");
  const fs::path sent = file(folder_ / "session-1700000001.wav");
  {
    // The inner scope stands for the first run of the program: this object is gone before `after`
    // reads the same list.
    MadeRecordings before;
    before.persist_in(list_, {folder_});
    before.add("page/made.wav", made);
    before.add("page/sent.wav", sent);
    // Comes after both adds, so a list saved only on add would still name this file and `taken`
    // would hold two paths.
    before.forget("page/sent.wav");
  }
  MadeRecordings after;
  const auto taken = after.persist_in(list_, {folder_});
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0], made);
  ASSERT_TRUE(after.vet("page/made.wav").ok());
  EXPECT_EQ(after.vet("page/made.wav").value(), made);
  EXPECT_FALSE(after.vet("page/sent.wav").ok());
  // Nothing of the list's writing is left beside it.
  for (const auto& entry : fs::directory_iterator(list_.parent_path())) EXPECT_EQ(entry.path(), list_);
  // Exactly 0600: the owner reads and writes, and a single bit for group or others fails the
  // comparison.
  EXPECT_EQ(fs::status(list_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The list is the user's file, but what it names is sent and deleted on the
// page's word: an entry is taken back only while it names a plain file the
// program made, in its own folder.
TEST_F(MadeRecordingsList, EntriesThatAreNoLongerTheProgramsOwnAreDropped) {
  const fs::path good = file(folder_ / "session-1700000000-2.wav");
  // Has a valid name and is a plain file, so only its folder can rule it out.
  const fs::path outside = file(elsewhere_ / "session-1700000000.wav");
  const fs::path badly_named = file(folder_ / "id_rsa.wav");
  const fs::path not_wav = file(folder_ / "session-1700000000.ogg");
  // Valid name, right folder, and a target that is a plain file: a check that followed the link
  // would accept it.
  const fs::path link = folder_ / "session-1700000003.wav";
  fs::create_symlink(outside, link);
  const fs::path folder_named = folder_ / "session-1700000004.wav";
  fs::create_directory(folder_named);
  // Leads to the very file that is accepted as "good", so here the route alone is refused.
  const fs::path through_link_dir = root_ / "linked";
  fs::create_directory_symlink(folder_, through_link_dir);
  // Starts with the text of `folder_` but resolves to `outside`, so comparing path prefixes would
  // let it in.
  const fs::path climbing = folder_ / ".." / "elsewhere" / "session-1700000000.wav";
  fs::create_directories(list_.parent_path());
  // Pastes both values without JSON escaping, so neither may contain a quote or a backslash.
  const auto entry = [](const std::string& page, const fs::path& path) {
    return "{\"page\":\"" + page + "\",\"file\":\"" + path.string() + "\"}";
  };
  // "../up" names the good file, leaving its page name as the only fault. The last two items have
  // the wrong JSON types and must be skipped without losing the entries before them.
  std::ofstream(list_) << "{\"recordings\":[" << entry("good", good) << "," << entry("outside", outside) << ","
                       << entry("name", badly_named) << "," << entry("ogg", not_wav) << "," << entry("link", link)
                       << "," << entry("folder", folder_named) << ","
                       << entry("via-link", through_link_dir / "session-1700000000-2.wav") << ","
                       << entry("climbing", climbing) << "," << entry("relative", "session-1700000000.wav") << ","
                       << entry("gone", folder_ / "session-1700000009.wav") << ","
                       << entry("../up", good) << ",{\"page\":1,\"file\":2},\"junk\"]}";

  MadeRecordings recordings;
  const auto taken = recordings.persist_in(list_, {folder_});
  // This count also covers "../up" and the two malformed items, which the loop below does not ask
  // about.
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0], good);
  EXPECT_TRUE(recordings.vet("good").ok());
  for (const char* page : {"outside", "name", "ogg", "link", "folder", "via-link", "climbing", "relative", "gone"}) {
    EXPECT_FALSE(recordings.vet(page).ok()) << page;
  }
  // The list written back holds the good entry alone.
  EXPECT_EQ(list_text().find("elsewhere"), std::string::npos) << list_text();
  // Without this, an empty or missing list would satisfy the check above.
  EXPECT_NE(list_text().find("\"good\""), std::string::npos) << list_text();
}

TEST_F(MadeRecordingsList, AListThatCannotBeReadStartsEmpty) {
  fs::create_directories(list_.parent_path());
  // In turn: nothing, text that is not JSON, a root that is not an object, `recordings` as an
  // object instead of an array, and 2,097,152 spaces with no value in them.
  for (const std::string& text :
       std::vector<std::string>{"", "not json", "[]", "{\"recordings\":{}}", std::string(2 << 20, ' ')}) {
    std::ofstream(list_, std::ios::binary | std::ios::trunc) << text;
    MadeRecordings recordings;
    EXPECT_TRUE(recordings.persist_in(list_, {folder_}).empty());
  }
}

TEST(MadeRecordings, OneUploadPerRecordingAtATime) {
  MadeRecordings recordings;
  // A claim is held per name: "b.wav" can start while "a.wav" is busy, and "a.wav" can be claimed
  // again only once it has ended.
  EXPECT_TRUE(recordings.begin_upload("a.wav"));
  EXPECT_FALSE(recordings.begin_upload("a.wav"));
  EXPECT_TRUE(recordings.begin_upload("b.wav"));
  recordings.end_upload("a.wav");
  EXPECT_TRUE(recordings.begin_upload("a.wav"));
}

TEST(RecordingNames, OnlyTheNamesTheProgramGives) {
  using vantorell::audio::is_recording_name;
  for (const char* name : {"session-1700000000.wav", "session-1700000000-2.wav", "session-1-2-3.wav"}) {
    EXPECT_TRUE(is_recording_name(name)) << name;
  }
  // The accepted form is "session-", digit groups joined by single dashes, then ".wav".
  // "session--1.wav" has an empty first group and "session-1-.wav" an empty last one.
  for (const char* name : {"session-.wav", "session-1700000000.ogg", "session-17x.wav", "session--1.wav",
                           "session-1-.wav", "session-1700000000.wav.wav", "xsession-1.wav", "session-1/.wav"}) {
    EXPECT_FALSE(is_recording_name(name)) << name;
  }
}

}  // namespace
