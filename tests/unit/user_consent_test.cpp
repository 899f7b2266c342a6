// The native records of the user's own actions that a page's script cannot
// forge: the press that lets one address open, the dropped paths that may
// be read once, and the one question at a time about any other file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/user_consent.hpp"
#include "platform/fake/headless_app.hpp"

namespace {
namespace fw = vantorell::framework;
using namespace std::chrono_literals;
using Reply = vantorell::fake::HeadlessApp::FileReadReply;

// An hour past the clock's epoch, so that a press at t0 differs from a default time point.
const fw::ConsentClock::time_point t0 = fw::ConsentClock::time_point() + 1h;

TEST(RecentPress, APressVouchesForOneUseWithinTheWindow) {
  struct Case {
    std::vector<fw::ConsentClock::duration> presses;  // after t0
    fw::ConsentClock::duration asked;                 // after t0
    bool allowed;
  };
  // The window includes its last moment; one millisecond more is too late. Age is counted from the
  // latest press, 200 ms in the fifth row. A question dated before the press has a negative age
  // and is refused, not taken for a recent one.
  const Case cases[] = {
      {{}, 0ms, false},                   // no press at all
      {{0ms}, 0ms, true},                 // the click's own moment
      {{0ms}, fw::kPressWindow, true},    // at the edge of the window
      {{0ms}, fw::kPressWindow + 1ms, false},
      {{0ms, 5s}, 5s + 200ms, true},      // the latest press counts
      {{5s}, 4s, false},                  // a time before the press
  };
  for (const auto& c : cases) {
    // Each case gets a new object, because a successful take uses up the press.
    fw::RecentPress press;
    for (auto at : c.presses) press.record(t0 + at);
    EXPECT_EQ(press.take(t0 + c.asked), c.allowed) << c.asked.count();
  }

  fw::RecentPress press;
  press.record(t0);
  EXPECT_TRUE(press.take(t0 + 10ms));
  EXPECT_FALSE(press.take(t0 + 20ms)) << "one press, one use";
  // A new press allows one more use after the earlier one was spent.
  press.record(t0 + 30ms);
  EXPECT_TRUE(press.take(t0 + 40ms));
}

TEST(DroppedFiles, ADroppedPathIsReadOnceExactlyAndForAMinute) {
  fw::DroppedFiles dropped;
  dropped.record({"/home/u/notes.txt", "/home/u/b.md"}, t0);
  // Paths are compared as exact text, without normalising or folding case, even where two
  // spellings could name the same file. These failed tries must not use up the record, which the
  // next take still needs.
  for (const char* other : {"/home/u/notes.txt ", "/home/u/./notes.txt", "/home/U/notes.txt", "/home/u/notes",
                            "/home/u/notes.txt/..", ""}) {
    EXPECT_FALSE(dropped.take(other, t0 + 1s)) << other;
  }
  EXPECT_TRUE(dropped.take("/home/u/notes.txt", t0 + 1s));
  EXPECT_FALSE(dropped.take("/home/u/notes.txt", t0 + 2s)) << "one drop, one read";
  // Taking the other path left this record in place, so its age alone refuses it.
  EXPECT_FALSE(dropped.take("/home/u/b.md", t0 + fw::kDropLifetime + 1ms)) << "expired";

  // The lifetime includes its last moment, like the press window.
  dropped.record({"/x.txt"}, t0);
  EXPECT_TRUE(dropped.take("/x.txt", t0 + fw::kDropLifetime));

  // A flood of drops keeps the newest.
  std::vector<std::string> many;
  // The <= makes one path more than the limit, so exactly the first, /f0.txt, has to give way.
  // They arrive in a single call, so the limit holds within one drop as well.
  for (std::size_t i = 0; i <= fw::DroppedFiles::kMaxRecords; ++i) many.push_back("/f" + std::to_string(i) + ".txt");
  dropped.record(many, t0);
  EXPECT_FALSE(dropped.take("/f0.txt", t0));
  EXPECT_TRUE(dropped.take(many.back(), t0));
}

TEST(PathForDisplay, NothingHidesOrTurnsThePathAround) {
  // Each control or direction character, and each byte that is not UTF-8, becomes one U+FFFD (EF
  // BF BD), while ordinary non-ASCII letters stay. A kept line break could show a second,
  // harmless-looking path below the real one. Some literals are split before a "b", which would
  // otherwise be read as another hex digit of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/zoë/notes — été.txt", "/home/zoë/notes — été.txt"},
      {"/tmp/id_rsa\n/home/u/notes.txt", "/tmp/id_rsa\xEF\xBF\xBD/home/u/notes.txt"},
      {"/tmp/a\r\tb\x7f.txt", "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD.txt"},
      // RIGHT-TO-LEFT OVERRIDE, then an isolate and a C1 control.
      {"/tmp/\xE2\x80\xAEtxt.exe", "/tmp/\xEF\xBF\xBDtxt.exe"},
      {"/tmp/\xE2\x81\xA6x\xC2\x85.md", "/tmp/\xEF\xBF\xBDx\xEF\xBF\xBD.md"},
      {std::string("/tmp/a\0b.txt", 12), "/tmp/a\xEF\xBF\xBD" "b.txt"},
      {"/tmp/\xFF.txt", "/tmp/\xEF\xBF\xBD.txt"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(fw::path_for_display(path), shown) << path;
}

class FileQuestion : public ::testing::Test {
 protected:
  // Returns nothing if the question is still open. The callback refers to a local, so this helper
  // suits questions answered before ask_to_read_file returns; a held one needs a variable that
  // lives longer.
  std::optional<fw::FileConsent> ask(const std::string& path) {
    std::optional<fw::FileConsent> answer;
    app->ask_to_read_file(path, [&](fw::FileConsent c) { answer = c; });
    return answer;
  }
  // GoogleTest builds a new fixture for each test, so replies, drops and recorded questions do not
  // carry over.
  std::shared_ptr<vantorell::fake::HeadlessApp> app = std::make_shared<vantorell::fake::HeadlessApp>();
};

TEST_F(FileQuestion, TheUserIsAskedUnlessThePathWasDropped) {
  EXPECT_EQ(ask("/home/u/a.txt"), fw::FileConsent::Refused) << "refused unless the user says yes";
  app->reply_to_file_reads(Reply::Allow);
  EXPECT_EQ(ask("/home/u/a.txt"), fw::FileConsent::Allowed);
  app->reply_to_file_reads(Reply::Deny);
  // With the reply set to deny, the Allowed that follows can come from the drop alone.
  app->files_dropped({"/home/u/dropped.txt"});
  EXPECT_EQ(ask("/home/u/dropped.txt"), fw::FileConsent::Allowed);
  EXPECT_EQ(ask("/home/u/dropped.txt"), fw::FileConsent::Refused) << "the drop was for one read";
  // The dropped path is listed once, for its second read; the first was settled without a
  // question.
  EXPECT_EQ(app->file_read_questions(),
            (std::vector<std::string>{"/home/u/a.txt", "/home/u/a.txt", "/home/u/dropped.txt"}));
}

TEST_F(FileQuestion, OneQuestionAtATime) {
  app->reply_to_file_reads(Reply::Hold);
  std::optional<fw::FileConsent> first;
  // Uses its own variable instead of ask(), because the callback runs later, inside answer_held.
  app->ask_to_read_file("/home/u/a.txt", [&](fw::FileConsent c) { first = c; });
  EXPECT_FALSE(first.has_value());
  // Turned away at once, not queued: /home/u/b.txt appears once in the final list, from the later
  // try that was really asked.
  EXPECT_EQ(ask("/home/u/b.txt"), fw::FileConsent::Busy);
  // A dropped path needs no question, open or not.
  app->files_dropped({"/home/u/c.txt"});
  EXPECT_EQ(ask("/home/u/c.txt"), fw::FileConsent::Allowed);
  // Returns whether a question was waiting, and runs its callback before returning, so `first` can
  // be checked on the next line.
  ASSERT_TRUE(app->answer_held(true));
  EXPECT_EQ(first, fw::FileConsent::Allowed);
  EXPECT_FALSE(app->answer_held(false)) << "answered once";
  app->reply_to_file_reads(Reply::Deny);
  EXPECT_EQ(ask("/home/u/b.txt"), fw::FileConsent::Refused) << "the next question can be asked";
  EXPECT_EQ(app->file_read_questions(), (std::vector<std::string>{"/home/u/a.txt", "/home/u/b.txt"}));
}

}  // namespace
