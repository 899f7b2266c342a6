// The command table as the page reaches it: names, argument errors and the
// synchronous file commands.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/audio/endpoints.hpp"
#include "core/commands/dispatch.hpp"
#include "core/commands/file_commands.hpp"
#include "core/ipc/args.hpp"
#include "core/framework/invoke.hpp"
#include "core/log/log.hpp"
#include "fifo_guard.hpp"
#include "platform/fake/fake_audio.hpp"
#include "platform/fake/headless_app.hpp"

namespace {
namespace json = boost::json;
using vantorell::Result;
using vantorell::framework::InvokeRequest;

// Runs one call from the application's own page and waits for its answer,
// which may come from a worker thread.
Result<json::value> call(const std::shared_ptr<vantorell::fake::HeadlessApp>& app, const std::string& cmd,
                         vantorell::framework::Payload args, std::string origin = "vantorell://localhost") {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<json::value>> answer;
  vantorell::framework::invoke(app, InvokeRequest{cmd, std::move(args), "overlay", std::move(origin)},
                               [&](Result<json::value> r) {
                                 std::lock_guard lock(m);
                                 answer.emplace(std::move(r));
                                 cv.notify_all();
                               });
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); })) {
    return vantorell::Error{"<no answer>"};
  }
  return std::move(*answer);
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() { app->set_command_handler(vantorell::commands::command_handler(program)); }
  vantorell::Program program{nullptr};
  std::shared_ptr<vantorell::fake::HeadlessApp> app = std::make_shared<vantorell::fake::HeadlessApp>();
};

TEST_F(DispatchTest, NamesAreMatchedExactly) {
  for (const char* name : {"List_audio_devices", "list_audio_devices ", "LIST_AUDIO_DEVICES", "start-capture", ""}) {
    EXPECT_EQ(error_of(call(app, name, json::object())), std::string("Command ") + name + " not found") << name;
  }
}

struct ArgCase {
  const char* cmd;
  const char* args;
  const char* error;
};

TEST_F(DispatchTest, ArgumentErrorsNameKeyCommandAndReason) {
  const ArgCase cases[] = {
      {"read_file_bytes", "{}",
       "invalid args `path` for command `read_file_bytes`: command read_file_bytes missing required key path"},
      {"read_file_bytes", R"({"path": null})",
       "invalid args `path` for command `read_file_bytes`: invalid type: null, expected a string"},
      {"read_file_bytes", R"({"path": 7})",
       "invalid args `path` for command `read_file_bytes`: invalid type: integer `7`, expected a string"},
      {"start_capture", R"({"micDevice": 5})",
       "invalid args `micDevice` for command `start_capture`: invalid type: integer `5`, expected a string"},
      {"start_capture", R"({"micDevice": null, "speakerDevice": true})",
       "invalid args `speakerDevice` for command `start_capture`: invalid type: boolean `true`, expected a "
       "string"},
      {"scan_audio_devices", "{}",
       "invalid args `deviceNames` for command `scan_audio_devices`: command scan_audio_devices missing "
       "required key deviceNames"},
      {"start_device_scan", R"({"deviceNames": ["a", 1]})",
       "invalid args `deviceNames` for command `start_device_scan`: invalid type: integer `1`, expected a "
       "string"},
      {"start_device_scan", R"({"deviceNames": "a"})",
       "invalid args `deviceNames` for command `start_device_scan`: invalid type: string \"a\", expected a "
       "sequence"},
      {"upload_session", R"({"wavPath": "w", "apiUrl": "a", "token": "t", "duration": 12.5})",
       "invalid args `duration` for command `upload_session`: invalid type: floating point `12.5`, expected "
       "i64"},
      {"upload_session", R"({"wavPath": "w", "apiUrl": "a", "token": "t", "duration": null})",
       "invalid args `duration` for command `upload_session`: invalid type: null, expected i64"},
      {"upload_session", R"({"wavPath": "w", "apiUrl": "a", "token": "t", "duration": 18446744073709551615})",
       "invalid args `duration` for command `upload_session`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"start_coaching", R"({"serverUrl": "ws://x", "includeResume": "yes"})",
       "invalid args `includeResume` for command `start_coaching`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"start_coaching", R"({"micDevice": "m"})",
       "invalid args `serverUrl` for command `start_coaching`: command start_coaching missing required key "
       "serverUrl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(app, c.cmd, json::parse(c.args))), c.error) << c.cmd << " " << c.args;
  }
}

TEST_F(DispatchTest, BytesPayloadFailsAtTheFirstKey) {
  EXPECT_EQ(error_of(call(app, "read_file_bytes", std::vector<std::uint8_t>{1, 2})),
            "invalid args `path` for command `read_file_bytes`: command read_file_bytes expected a value for key "
            "path but the IPC call used a bytes payload");
}

TEST_F(DispatchTest, ReadFileBytesAnswersBase64OrTheOsError) {
  app->reply_to_file_reads(vantorell::fake::HeadlessApp::FileReadReply::Allow);
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-read.txt";
  std::filesystem::create_directories(dir);
  const auto file = dir / "data.txt";
  std::ofstream(file, std::ios::binary) << std::string("\x00\xff\x10hello", 8);
  const auto empty = dir / "empty.txt";
  std::ofstream(empty).close();

  auto read = call(app, "read_file_bytes", json::object{{"path", file.string()}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), json::value("AP8QaGVsbG8="));
  EXPECT_EQ(call(app, "read_file_bytes", json::object{{"path", empty.string()}}).value(), json::value(""));

  const std::string missing = (dir / "missing.txt").string();
  EXPECT_EQ(error_of(call(app, "read_file_bytes", json::object{{"path", missing}})),
            "read " + missing + ": No such file or directory");
  EXPECT_EQ(error_of(call(app, "read_file_bytes", json::object{{"path", dir.string()}})),
            "read " + dir.string() + ": Is a directory");
  // A file that opens but fails part-way through its read (as a dropped
  // network mount does) is an answer too, not the end of the program.
  EXPECT_EQ(error_of(vantorell::commands::read_file_bytes("/proc/self/mem")), "read /proc/self/mem: Input/output error");
}

// A page's script names any path it likes: a file is read only when the
// user dropped it on the window or said yes when asked, and only a kind of
// file the window attaches, whatever the user says.
TEST_F(DispatchTest, ReadFileBytesNeedsTheUsersSayAndAnAttachmentKind) {
  using Reply = vantorell::fake::HeadlessApp::FileReadReply;
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-read-consent";
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "id_ed25519").string();
  const std::string notes = (dir / "Notes.TXT").string();
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::ofstream(notes) << "notes";
  const auto read = [&](const std::string& path) { return call(app, "read_file_bytes", json::object{{"path", path}}); };

  EXPECT_EQ(error_of(read(notes)), "read " + notes + ": not allowed by the user");
  app->reply_to_file_reads(Reply::Allow);
  EXPECT_EQ(read(notes).value(), json::value("bm90ZXM="));
  const std::string kinds = "(.txt, .md, .pdf, .docx, .xlsx, .xls, .csv, .json, .xml, .html, .htm, .log)";
  for (const std::string& path : {key, key + ".pub", key + ".txt/..", dir.string() + "/"}) {
    EXPECT_EQ(error_of(read(path)), "read " + path + ": not a kind of file the window attaches " + kinds);
  }
  EXPECT_EQ(app->file_read_questions(), (std::vector<std::string>{notes, notes})) << "no question for another kind";

  app->reply_to_file_reads(Reply::Deny);
  app->files_dropped({notes});
  EXPECT_EQ(read(notes).value(), json::value("bm90ZXM="));
  EXPECT_EQ(error_of(read(notes)), "read " + notes + ": not allowed by the user");

  app->reply_to_file_reads(Reply::Hold);
  std::optional<Result<json::value>> held;
  std::thread first([&] { held = read(notes); });
  while (app->file_read_questions().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(error_of(read(notes)), "read " + notes + ": another file is waiting for the user's answer");
  EXPECT_TRUE(app->answer_held(false));
  first.join();
  EXPECT_EQ(error_of(*held), "read " + notes + ": not allowed by the user");
}

TEST(Base64, MatchesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(vantorell::commands::base64_encode(plain), encoded);
  // Long input: no line breaks, length a multiple of four.
  const std::string big(5 * 1024 * 1024 + 1, 'x');
  const std::string out = vantorell::commands::base64_encode(big);
  EXPECT_EQ(out.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST_F(DispatchTest, OpenLogDirOpensTheFolderOrReportsItGone) {
  // LOG_DIR is fixed once per process, so both cases share one folder.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-logdir" / "logs";
  app->log_dir = dir;
  auto opened = call(app, "open_log_dir", json::object());
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  ASSERT_EQ(app->opened.size(), 1U);
  const std::filesystem::path log_dir = app->opened[0];
  std::filesystem::remove_all(log_dir);
  EXPECT_EQ(error_of(call(app, "open_log_dir", json::object())), "No such file or directory");
  EXPECT_EQ(app->opened.size(), 1U);
}

// The reader keeps a reference to its payload: handing it a temporary, which
// would dangle at once, does not compile.
static_assert(std::is_constructible_v<vantorell::ipc::ArgReader, std::string, const vantorell::framework::Payload&>);
static_assert(!std::is_constructible_v<vantorell::ipc::ArgReader, std::string, vantorell::framework::Payload>);
static_assert(!std::is_constructible_v<vantorell::ipc::ArgReader, std::string, vantorell::framework::Payload&&>);
static_assert(!std::is_constructible_v<vantorell::ipc::ArgReader, std::string, boost::json::value>);

// Every call is answered, whatever the path names: nothing that is not a
// regular file is read (a FIFO would hold the window for ever, /dev/zero
// would fill memory), nothing above the cap is read (its base64 text once
// outgrew a JSON string and ended the process), and a NUL does not cut the
// path short.
TEST_F(DispatchTest, ReadFileBytesAnswersForEveryKindOfPath) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-read-kinds";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const vantorell::testing::FifoGuard guard(dir / "fifo");
  ASSERT_TRUE(guard.made());
  const std::string fifo = guard.path().string();
  const std::string huge = (dir / "huge.bin").string();
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, vantorell::commands::kMaxReadBytes + 1);
  const std::string named = (dir / "named.txt").string();
  std::ofstream(named) << "secret";
  const std::string with_nul = named + std::string(1, '\0') + ".other";

  const std::pair<std::string, const char*> cases[] = {
      {fifo, "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {huge, "File too large"},
      {with_nul, "Invalid argument"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(error_of(vantorell::commands::read_file_bytes(path)), "read " + path + ": " + reason);
  }
  // The command, with the user's yes, on the kinds it takes.
  app->reply_to_file_reads(vantorell::fake::HeadlessApp::FileReadReply::Allow);
  const std::string fifo_txt = (dir / "fifo.txt").string();
  const vantorell::testing::FifoGuard guard_txt(fifo_txt);
  ASSERT_TRUE(guard_txt.made());
  const std::string huge_txt = (dir / "huge.txt").string();
  std::ofstream(huge_txt).close();
  std::filesystem::resize_file(huge_txt, vantorell::commands::kMaxReadBytes + 1);
  const std::string with_nul_txt = (dir / "named.bin").string() + std::string(1, '\0') + ".txt";
  const std::pair<std::string, const char*> command_cases[] = {
      {fifo_txt, "Not a regular file"},
      {huge_txt, "File too large"},
      {with_nul_txt, "Invalid argument"},
  };
  for (const auto& [path, reason] : command_cases) {
    EXPECT_EQ(error_of(call(app, "read_file_bytes", json::object{{"path", path}})), "read " + path + ": " + reason);
  }
}

// The read is answered from another thread than the one that dispatched
// it (the window's main thread in the program), so a slow file never holds
// the window.
TEST_F(DispatchTest, ReadFileBytesRunsOffTheCallingThread) {
  app->reply_to_file_reads(vantorell::fake::HeadlessApp::FileReadReply::Allow);
  const auto file = std::filesystem::path(::testing::TempDir()) / "vantorell-read-thread.txt";
  std::ofstream(file) << "x";
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::thread::id> answered_on;
  vantorell::framework::CommandCall read{"read_file_bytes", json::value(json::object{{"path", file.string()}}), app,
                                         [&](Result<json::value>) {
                                           std::lock_guard lock(m);
                                           answered_on = std::this_thread::get_id();
                                           cv.notify_all();
                                         }};
  ASSERT_TRUE(vantorell::commands::dispatch_command(program, read));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered_on.has_value(); }));
  EXPECT_NE(*answered_on, std::this_thread::get_id());
}

// The device scan's probes run on the blocking pool, each up to about 3 s:
// the calling thread (the window's, in the program) answers other calls
// meanwhile, and a list longer than the bound is refused before any probe.
class ScanCommandTest : public ::testing::Test {
 protected:
  ScanCommandTest() { app->set_command_handler(vantorell::commands::command_handler(program)); }
  ~ScanCommandTest() override { audio->release_holds(); }

  static json::value names(std::size_t count) {
    json::array list;
    for (std::size_t i = 0; i < count; ++i) list.emplace_back("nowhere-" + std::to_string(i));
    return json::value{{"deviceNames", std::move(list)}};
  }

  std::shared_ptr<vantorell::fake::FakeAudioBackend> audio = std::make_shared<vantorell::fake::FakeAudioBackend>();
  vantorell::Program program{audio};
  std::shared_ptr<vantorell::fake::HeadlessApp> app = std::make_shared<vantorell::fake::HeadlessApp>();
};

TEST_F(ScanCommandTest, ListsUpToTheBoundAreProbedAndLongerOnesRefusedBeforeAnyProbe) {
  auto scanned = call(app, "scan_audio_devices", names(64));
  ASSERT_TRUE(scanned.ok()) << error_of(scanned);
  ASSERT_EQ(scanned.value().as_array().size(), 64U);
  EXPECT_EQ(scanned.value().as_array().back().at("name"), json::value("nowhere-63"));
  const std::size_t opened = audio->activity().open_calls.size();
  EXPECT_EQ(opened, 64U);

  EXPECT_EQ(error_of(call(app, "scan_audio_devices", names(65))), "too many devices to scan: 65 (at most 64)");
  EXPECT_EQ(error_of(call(app, "scan_audio_devices", names(100000))),
            "too many devices to scan: 100000 (at most 64)");
  EXPECT_EQ(audio->activity().open_calls.size(), opened);
  EXPECT_EQ(call(app, "scan_audio_devices", names(0)).value(), json::value(json::array()));
  // The scan thread's rounds take the same bound: a stop waits for the round under way.
  EXPECT_EQ(error_of(call(app, "start_device_scan", names(65))), "too many devices to scan: 65 (at most 64)");
  EXPECT_EQ(audio->activity().open_calls.size(), opened);
}

TEST_F(ScanCommandTest, TheCallingThreadAnswersOtherCallsWhileAScanProbes) {
  const auto mono = vantorell::fake::float_format(48000, 1);
  audio->add_endpoint({"held", "Held", vantorell::audio::DataFlow::Capture, mono,
                       vantorell::fake::PacketScript().hold().timeouts(vantorell::audio::kProbeWaits - 1), {}});
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<json::value>> scanned;
  vantorell::framework::invoke(
      app, InvokeRequest{"scan_audio_devices", json::value{{"deviceNames", {"held"}}}, "overlay", "vantorell://localhost"},
      [&](Result<json::value> r) {
        std::lock_guard lock(m);
        scanned.emplace(std::move(r));
        cv.notify_all();
      });
  // The call has returned while its probe waits for sound.
  ASSERT_TRUE(audio->await([](const vantorell::fake::AudioActivity& a) { return a.waits_on_hold > 0; }));
  auto listed = call(app, "list_audio_devices", json::object());
  EXPECT_TRUE(listed.ok()) << error_of(listed);
  // A second scan would take another of the threads that session starts and stops wait for.
  EXPECT_EQ(error_of(call(app, "scan_audio_devices", names(1))), "a device scan is already running");
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(scanned.has_value());
  }

  audio->release_holds();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return scanned.has_value(); }));
  ASSERT_TRUE(scanned->ok()) << error_of(*scanned);
  ASSERT_EQ(scanned->value().as_array().size(), 1U);
  EXPECT_EQ(scanned->value().as_array()[0].at("name"), json::value("held"));
  lock.unlock();
  EXPECT_TRUE(call(app, "scan_audio_devices", names(1)).ok()) << "a scan that has answered lets the next run";
}

TEST(RootedPaths, OnlyTheLongDriveFormBeginsWithASeparatorAndNamesADrive) {
  const std::pair<const char*, bool> cases[] = {
      {R"(\\host\share\x.txt)", true},
      {"//host/share/x.txt", true},
      {R"(\\?\UNC\host\share\x.txt)", true},
      {R"(//?/UNC/host/share)", true},
      {R"(\\.\pipe\name)", true},
      {R"(\\.\C:\x.txt)", true},
      {R"(\\/host/x)", true},
      {R"(\??\UNC\host\share\x.txt)", true},
      {R"(\??\unc\host\share\x.txt)", true},
      {R"(\??\pipe\name)", true},
      {R"(\??\C:\x.txt)", true},
      {R"(\Users\x.txt)", true},
      {"/home/me/x.txt", true},
      {R"(\\?\C:\Users\me\x.txt)", false},
      {R"(\\?\c:)", false},
      {R"(C:\Users\me\x.txt)", false},
      {"C:/Users/me/x.txt", false},
      {"notes.txt", false},
      {"", false},
  };
  for (const auto& [path, refused] : cases) {
    EXPECT_EQ(vantorell::commands::is_rooted_off_drive_path(path), refused) << path;
  }
}

#ifdef _WIN32
// Every form of a planted file's path: the drive forms and a relative path
// read it, every other form that begins with a separator is refused with
// the same text before anything is opened (several of them reach the file
// when nothing refuses them).
TEST(RootedPaths, OnWindowsOnlyDriveAndRelativePathsAreRead) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-path-forms";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "planted.txt") << "planted";
  const std::string drive_path = std::filesystem::absolute(dir / "planted.txt").string();
  ASSERT_EQ(drive_path.substr(1, 2), ":\\") << drive_path;
  const std::string letter = drive_path.substr(0, 1);
  const std::string rest = drive_path.substr(3);  // after "C:\"
  std::string forward = drive_path;
  std::replace(forward.begin(), forward.end(), '\\', '/');

  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const std::string& path : {drive_path, forward, R"(\\?\)" + drive_path, std::string("planted.txt")}) {
    const auto read = vantorell::commands::read_file_bytes(path);
    ASSERT_TRUE(read) << path << ": " << read.error().text;
    EXPECT_EQ(read.value(), vantorell::commands::base64_encode("planted")) << path;
  }
  for (const std::string& path : {
           R"(\??\)" + drive_path,
           R"(\??\UNC\localhost\)" + letter + "$\\" + rest,
           R"(\??\unc\localhost\)" + letter + "$\\" + rest,
           std::string(R"(\??\pipe\vantorell-absent)"),
           R"(\\.\)" + drive_path,
           R"(\\localhost\)" + letter + "$\\" + rest,
           R"(\\?\UNC\localhost\)" + letter + "$\\" + rest,
           "/" + forward.substr(3),
           "\\" + rest,
       }) {
    const auto read = vantorell::commands::read_file_bytes(path);
    ASSERT_FALSE(read) << path << " was read";
    EXPECT_EQ(read.error().text,
              "read " + path + ": this form of path is not read; give a path on a drive, such as C:\\folder\\file");
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}
#endif

// Stands for a command body that throws.
class ThrowingBackend final : public vantorell::audio::Backend {
 public:
  Result<vantorell::audio::EndpointList> list_endpoints() override {
    throw std::runtime_error("device list exploded");
  }
  Result<std::unique_ptr<vantorell::audio::OpenEndpoint>, vantorell::audio::SetupError> open(
      const std::string&, vantorell::audio::DataFlow) override {
    throw std::length_error("endpoint too long");
  }
};

// Whether a line ending in `text` reached the application's log, whose
// every line is also a "debug-log" event; waits a while for one.
bool logged(const vantorell::fake::HeadlessApp& app, std::string_view text) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& line : app.payloads("debug-log")) {
      if (std::string_view(line.as_string()).ends_with(text)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DispatchTest, AnExceptionFromABodyIsItsAnswer) {
  vantorell::Program throwing(std::make_shared<ThrowingBackend>());
  auto on_throwing = std::make_shared<vantorell::fake::HeadlessApp>();
  on_throwing->set_command_handler(vantorell::commands::command_handler(throwing));
  EXPECT_EQ(error_of(call(on_throwing, "list_audio_devices", json::object())), "device list exploded");
  EXPECT_TRUE(logged(*on_throwing, "] [dispatch] command list_audio_devices failed: device list exploded"));
}

// A responder that throws is still called once only, on the calling thread
// and on a pool thread alike, and the process goes on; the failure reaches
// the application's log.
TEST_F(DispatchTest, AThrowingResponderIsCalledOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"stop_device_scan", "] [dispatch] command stop_device_scan failed: responder broke"},
      {"stop_coaching", "] [runtime] answering a command failed: responder broke"},
  };
  for (const auto& [cmd, line] : cases) {
    std::atomic<int> calls{0};
    vantorell::framework::invoke(app, InvokeRequest{cmd, json::object(), "overlay", "vantorell://localhost"},
                                 [&](Result<json::value>) {
                                   ++calls;
                                   throw std::runtime_error("responder broke");
                                 });
    for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logged(*app, line)) << cmd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1) << cmd;
  }
}

// A log folder that could not be made is explained by why, not by "not
// found".
TEST(OpenLogFolder, AnswersTheCauseOfAFailedCreation) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-logdir-cause";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  vantorell::fake::HeadlessApp app;

  // A data folder that is a dangling link: the folder cannot be made even
  // by root, and looking it up says only "not found".
  std::filesystem::create_symlink(dir / "gone", dir / "data");
  app.log_dir = dir / "data" / "app" / "logs";
  const auto dangling = vantorell::log::init_log_folder([&app] { return app.log_dir; });
  auto opened = vantorell::commands::open_log_folder(app, dangling);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "File exists");

  // A read-only data folder; root ignores permissions, so only others see it.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir / "readonly");
    std::filesystem::permissions(dir / "readonly", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    app.log_dir = dir / "readonly" / "app" / "logs";
    const auto readonly = vantorell::log::init_log_folder([&app] { return app.log_dir; });
    auto refused = vantorell::commands::open_log_folder(app, readonly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Permission denied");
    std::filesystem::permissions(dir / "readonly", std::filesystem::perms::owner_all);
  }
  EXPECT_TRUE(app.opened.empty());

  // Made after all: it opens.
  std::filesystem::create_directories(dir / "gone" / "app" / "logs");
  EXPECT_TRUE(vantorell::commands::open_log_folder(app, dangling).ok());
  EXPECT_EQ(app.opened.size(), 1U);
}

}  // namespace
