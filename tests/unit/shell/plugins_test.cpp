// The shell's plug-ins as the page meets them: through the headless shell,
// behind the same ACL as the real window, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/headless/headless_shell.hpp"
#include "shell/plugins/collection_pacer.hpp"

namespace korvanest::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws instead of returning an empty path, since the fixture's destructor deletes whatever
// folder it was given, with everything in it.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "korvanest-plugins-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own folder, a recording opener and a headless shell. The order of the
// members matters: dir and opener must exist before shell, because options(), which builds the
// argument for shell, writes into dir and assigns opener.
class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() : dir(make_temp_dir()), shell(options()) {}
  ~PluginsTest() override { fs::remove_all(dir); }

  HeadlessOptions options() {
    // A stand-in for the system opener that records its arguments, one per line.
    opener = dir / "opener.sh";
    // The script writes to a .tmp file and renames it at the end, so a test waiting for the .out
    // file never reads half of it. The first line is the argument count, which shows whether an
    // argument was split.
    std::ofstream(opener) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" \"$0.out\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    HeadlessOptions o;
    o.opener_program = opener.string();
    return o;
  }

  // Waits up to ten seconds for the answer, so a test can check the effects of a call on its next
  // line.
  InvokeResult call(const std::string& name, json args = json::object()) {
    return shell.invoke_wait(name, std::move(args), 10s);
  }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }

  fs::path dir;
  fs::path opener;
  HeadlessShell shell;
};

// The arguments include a path and an exit code so that an operation let through by mistake would
// have something to act on. A refusal is an ordinary answer with ok false and a fixed text that
// the page may show or compare.
TEST_F(PluginsTest, OperationsOutsideTheGrantDoNotRun) {
  for (const char* name : {"plugin:process|exit", "plugin:window|toggle_maximize", "plugin:os|platform",
                           "plugin:opener|reveal_item_in_dir", "plugin:fs|remove"}) {
    SCOPED_TRACE(name);
    const auto r = call(name, {{"path", path("x")}, {"code", 0}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(std::string("Command ") + name + " not allowed by ACL"));
  }
  // The refusal text alone doesn't prove that nothing ran; the untouched exit code and window
  // state do.
  EXPECT_FALSE(shell.exit_code().has_value());
  EXPECT_FALSE(shell.window_state().maximized);
}

// Both conditions are needed, the window's label and a local page: the first pair fails on the
// page, the second on the label.
TEST_F(PluginsTest, OtherWindowsAndRemotePagesAreRefused) {
  for (auto [label, local] : {std::pair{"main", false}, std::pair{"other", true}}) {
    auto r = shell.invoke_as(label, local, "plugin:window|minimize").get();
    EXPECT_EQ(r.value, json("Command plugin:window|minimize not allowed by ACL"));
  }
  EXPECT_FALSE(shell.window_state().minimized);
  // The program's own commands are not reachable from a remote page either.
  auto r = shell.invoke_as("main", false, "app_get_version").get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("Command app_get_version not allowed by ACL"));
}

// The ACL is asked first, so this answer differs from a refusal: "not found" means the operation
// was admitted but nothing handles it.
TEST_F(PluginsTest, AdmittedOperationsWithoutAPluginAreNotFound) {
  const auto r = call("plugin:menu|append");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("Command plugin:menu|append not found"));
}

// The state is read back after each change, so the toggle is seen to go from false to true and
// unmaximize back to false. An unknown theme is an error.
TEST_F(PluginsTest, MaximisingGoesThroughIsMaximizedOrTheInternalToggle) {
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(false));
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(true));
  EXPECT_TRUE(call("plugin:window|unmaximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(false));
  EXPECT_TRUE(call("plugin:window|set_theme", {{"value", "light"}}).ok);
  EXPECT_EQ(call("plugin:window|theme").value, json("light"));
  EXPECT_FALSE(call("plugin:window|set_theme", {{"value", "purple"}}).ok);
  EXPECT_EQ(call("plugin:window|inner_size").value, json({{"width", 1200}, {"height", 800}}));
}

// Times are passed in rather than read from a clock, so the cases cover minutes without sleeping.
// A wait of zero means collect now, a positive wait means schedule one, and no value means an
// already scheduled collection covers the request.
TEST(CollectionPacerTest, CollectsAtMostOnceAnIntervalAndCoversEveryRequest) {
  using plugins::CollectionPacer;
  const CollectionPacer::Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<int> requests;  // seconds after t0, in order
    std::vector<std::optional<int>> waits;  // seconds until the covering collection; nothing: one is due
  };
  // With an interval of 5, requests at 100 and 101 lead to collections at 100 and 105, so the
  // second waits 4. A request at 102 rides on the one at 105. A request at 106 comes after it and
  // waits until 110, again 4. At 105 exactly the due one may already have run, so the request
  // waits the full 5. At 111 the interval since 105 is over and the wait is 0.
  const std::vector<Case> cases = {
      {"the first at once", {100}, {0}},
      {"far apart, each at once", {100, 105, 200}, {0, 0, 0}},
      {"a burst: one now, one at the interval's end for the rest", {100, 101, 102, 104}, {0, 4, std::nullopt, std::nullopt}},
      {"after the due one ran, the next waits a whole interval from it", {100, 101, 106}, {0, 4, 4}},
      {"at the due one's own moment (it may have run), one more after it", {100, 101, 105}, {0, 4, 5}},
      {"long after a due one, at once again", {100, 101, 111}, {0, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pacer remembers its last planned collection, so each case needs a new one.
    CollectionPacer pacer(std::chrono::seconds(5));
    std::vector<std::optional<int>> waits;
    for (int at : c.requests) {
      const auto wait = pacer.request(t0 + std::chrono::seconds(at));
      waits.push_back(wait ? std::optional<int>(std::chrono::duration_cast<std::chrono::seconds>(*wait).count())
                           : std::nullopt);
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(PluginsTest, GarbageCollectionsTheWindowAsksForArePaced) {
  // The first at once; the next within the interval at its end; others meanwhile ride on that one.
  EXPECT_EQ(call("plugin:window|collect_garbage").value, json(0));
  const auto later = call("plugin:window|collect_garbage");
  ASSERT_TRUE(later.value.is_number_integer()) << later.value;
  // The real clock runs here, so only the range is certain: the wait is in milliseconds, above
  // zero and at most the interval of 5000.
  EXPECT_GT(later.value.get<int>(), 0);
  EXPECT_LE(later.value.get<int>(), 5000);
  EXPECT_EQ(call("plugin:window|collect_garbage").value, json(nullptr));
  // Another window's page may not ask.
  EXPECT_FALSE(shell.invoke_as("other", true, "plugin:window|collect_garbage").get().ok);
}

// The dialog is what grants access: the same read of the same file is refused before the pick and
// succeeds after it. A grant covers the picked path alone, not its folder, and even asking whether
// a neighbour exists is refused, so the page can't probe for files.
TEST_F(PluginsTest, FilesAreReadableOnlyAfterTheUserPickedThem) {
  std::ofstream(path("query.sql")) << "select 1;\n";
  const std::string file = path("query.sql");
  auto r = call("plugin:fs|read_text_file", {{"path", file}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("forbidden path: " + file));

  shell.queue_dialog_answer(nullptr);  // cancelled: nothing is admitted
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Open"}}}}).value, json(nullptr));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", file}}).value, json("forbidden path: " + file));

  shell.queue_dialog_answer(file);
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Open"}}}}).value, json(file));
  r = call("plugin:fs|read_text_file", {{"path", file}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json("select 1;\n"));
  EXPECT_EQ(call("plugin:fs|exists", {{"path", file}}).value, json(true));
  // Its neighbour stays out of reach.
  EXPECT_EQ(call("plugin:fs|exists", {{"path", path("other.sql")}}).value, json("forbidden path: " + path("other.sql")));

  const auto requests = shell.dialog_requests();
  // The cancelled dialog is recorded too, so the successful one is the second entry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["kind"], "open");
  EXPECT_EQ(requests[1]["title"], "Open");
}

// A save dialog admits a path that doesn't exist yet, and the grant covers reading as well as
// writing.
TEST_F(PluginsTest, AFilePickedForSavingCanBeWrittenAndReadBack) {
  const std::string target = path("export.csv");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", target}, {"data", "a,b\n"}}).value,
            json("forbidden path: " + target));
  // A refused write must not leave even an empty file behind.
  EXPECT_FALSE(fs::exists(target));

  shell.queue_dialog_answer(target);
  EXPECT_EQ(call("plugin:dialog|save", {{"defaultPath", "export.csv"}}).value, json(target));
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", target}, {"data", "a,b\n"}}).ok);
  // Without the append option a write replaces the content, as the later write_file shows.
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", target}, {"data", "1,2\n"}, {"options", {{"append", true}}}}).ok);
  EXPECT_EQ(read_file(target), "a,b\n1,2\n");
  // read_file answers with the bytes as numbers: 97, 44, 98, 10 are "a,b" and its line break.
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", target}}).value, json({97, 44, 98, 10, 49, 44, 50, 10}));

  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", target}, {"data", {0, 255, 10}}}).ok);
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(read_file(target), std::string("\0\xff\n", 3));
  // The byte 0xff never occurs in UTF-8, so the text reader reports an error while the raw bytes
  // stay on disk.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", target}}).value, json("stream did not contain valid UTF-8"));
  // 256 doesn't fit a byte; it is refused, not cut down to 0.
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", target}, {"data", {256}}}).ok);

  // All or nothing: the new bytes replace the file whole, nothing is left
  // beside it, and a failed write keeps the old file.
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", target}, {"data", {1, 2}}, {"options", {{"atomic", true}}}}).ok);
  EXPECT_EQ(read_file(target), std::string("\x01\x02", 2));
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", target}, {"data", {1, 256}}, {"options", {{"atomic", true}}}}).ok);
  EXPECT_EQ(read_file(target), std::string("\x01\x02", 2));
  // A folder can't be replaced by a file, so this atomic write fails although its path was picked
  // and its data is valid.
  fs::create_directories(path("exports.png"));
  shell.queue_dialog_answer(path("exports.png"));
  call("plugin:dialog|save", {{"defaultPath", "x.png"}});
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", path("exports.png")}, {"data", {1}}, {"options", {{"atomic", true}}}}).ok);
  EXPECT_TRUE(fs::is_directory(path("exports.png")));
  // Looks for leftover hidden files after both the successful and the failed atomic writes; none
  // of the files the test makes itself starts with a dot.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

// Picking a folder admits everything below it, including folders and files made later, such as
// day2 and the file in it.
TEST_F(PluginsTest, APickedFolderAdmitsWhatLiesBelowIt) {
  fs::create_directories(dir / "exports" / "day1");
  std::ofstream(path("secret.txt")) << "no";
  shell.queue_dialog_answer(path("exports"));
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}}).value, json(path("exports")));

  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", path("exports/day2")}}).ok);
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", path("exports/day2/t.csv")}, {"data", "x"}}).ok);
  auto listing = call("plugin:fs|read_dir", {{"path", path("exports")}});
  ASSERT_TRUE(listing.ok);
  // Only direct children are listed: day1 and day2, but not day2/t.csv.
  EXPECT_EQ(listing.value.size(), 2u);
  // As text this path starts with the admitted folder, yet it leads to a file beside it. The ".."
  // has to be resolved before the check, or a plain prefix comparison would let it through.
  const std::string escape = path("exports/../secret.txt");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", escape}}).value, json("forbidden path: " + escape));
}

TEST_F(PluginsTest, SeveralPickedFilesComeBackAsAList) {
  std::ofstream(path("a.sql")) << "a";
  std::ofstream(path("b.sql")) << "b";
  // An array as the queued answer stands for several picked files, and the pick admits the second
  // as well as the first.
  shell.queue_dialog_answer(json::array({path("a.sql"), path("b.sql")}));
  EXPECT_EQ(call("plugin:dialog|open", {{"multiple", true}}).value, json::array({path("a.sql"), path("b.sql")}));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", path("b.sql")}}).value, json("b"));
}

// An open file or line reader is known to the page by a number, rid, that it passes back with each
// call. The number stops working once the resource is closed.
TEST_F(PluginsTest, OpenFilesAndLineReadersAreHandlesUntilClosed) {
  const std::string file = path("log.txt");
  shell.queue_dialog_answer(file);
  ASSERT_TRUE(call("plugin:dialog|save").ok);

  auto rid = call("plugin:fs|open", {{"path", file}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(rid.ok) << rid.value;
  // The numbers spell "one\ntwo\r\n", and the answer is the count of bytes written: 4 for the
  // first line and 5 for the second.
  EXPECT_EQ(call("plugin:fs|write", {{"rid", rid.value}, {"data", {111, 110, 101, 10, 116, 119, 111, 13, 10}}}).value,
            json(9));
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid.value}}).ok);
  EXPECT_FALSE(call("plugin:fs|write", {{"rid", rid.value}, {"data", {1}}}).ok);
  EXPECT_EQ(read_file(file), "one\ntwo\r\n");

  auto reader = call("plugin:fs|read_text_file_lines", {{"path", file}});
  ASSERT_TRUE(reader.ok);
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", {{"rid", reader.value}}).value, json("one"));
  // The reader strips "\r\n" as well as "\n", so the carriage return doesn't show up in the line.
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", {{"rid", reader.value}}).value, json("two"));
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", {{"rid", reader.value}}).value, json(nullptr));
  // The file was closed explicitly, but the reader never was: reaching the end with null released
  // it.
  EXPECT_EQ(shell.plugins().resources().size(), 0u);
}

TEST_F(PluginsTest, OpenUrlHandsTheUrlToTheOpenerAsOneArgument) {
  // The space and the "&" would split the text or end the command if a shell ever read it, so a
  // count of 1 in the output shows that the URL was passed on whole.
  const std::string url = "https://github.com/korvanest/korvanest/issues/new?title=a b&x=--help";
  ASSERT_TRUE(call("plugin:opener|open_url", {{"url", url}}).ok);
  const fs::path out = opener.string() + ".out";
  // The script may still be running when the call answers, so the test polls for its output and
  // gives up after ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(out), "1\n" + url + "\n");
}

// Once a tool has run, the program ignores SIGPIPE; a program it starts must
// not inherit that (a pipeline in it would run on after its reader went away).
TEST_F(PluginsTest, TheOpenerStartsWithSigpipeAtItsDefault) {
  // Rewrites the script in place, which keeps the execute permission it got in options().
  std::ofstream(opener) << "#!/bin/sh\ngrep SigIgn /proc/self/status > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n";
  // An ignored signal stays ignored across exec, which is what could reach the opener. The setting
  // belongs to the whole process, so it is put back before the first ASSERT can leave the test.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const bool ok = call("plugin:opener|open_url", {{"url", "https://github.com/korvanest/korvanest"}}).ok;
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(ok);
  const fs::path out = opener.string() + ".out";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::string line = read_file(out);  // "SigIgn:\t<hex mask>"
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // Skips the seven characters of "SigIgn:"; stoull passes over the tab by itself and reads the
  // rest as hexadecimal.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so a mask of 0x1000 would mean it
  // is still ignored.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

// The scope looks at scheme and host together: plain http is refused even for github.com, and
// https is refused for another host.
TEST_F(PluginsTest, OpenUrlOutsideTheScopeStartsNothing) {
  for (const char* url : {"mailto:a@b.c", "tel:123", "http://github.com/", "https://example.com/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}).value, json(std::string("Not allowed to open url ") + url));
  }
  // Naming a program to open with doesn't widen the scope, and the refusal repeats that name after
  // the URL.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}).value,
            json("Not allowed to open url https://example.com/ with firefox"));
  EXPECT_FALSE(fs::exists(opener.string() + ".out"));
}

// An empty clipboard reads as an empty string, not as null or an error.
TEST_F(PluginsTest, ClipboardMessagesAndEvents) {
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").value, json(""));
  ASSERT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "postgres://db"}}).ok);
  EXPECT_EQ(shell.clipboard_text(), std::optional<std::string>("postgres://db"));
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").value, json("postgres://db"));

  shell.queue_dialog_answer(true);
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}}).value, json(true));
  // The queued answer was used up by the call above; with the queue empty, a message answers
  // false.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Sure?"}}).value, json(false));
  EXPECT_EQ(call("plugin:dialog|message").value,
            json("invalid args `message` for command `message`: command message missing required key message"));

  ASSERT_TRUE(call("plugin:event|emit", {{"event", "page:ping"}, {"payload", {{"n", 1}}}}).ok);
  const auto events = shell.events_named("page:ping");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json({{"n", 1}}));
  // A space isn't allowed in an event name, so the call fails instead of emitting.
  EXPECT_FALSE(call("plugin:event|emit", {{"event", "bad name"}}).ok);
}

// The updater's operations all answer with the same error. A restart is only noted by the headless
// shell, which lets the test go on and read the flag.
TEST_F(PluginsTest, UpdatesAreNotAvailableAndRestartIsRequested) {
  for (const char* op : {"check", "download", "download_and_install", "install"}) {
    const auto r = call(std::string("plugin:updater|") + op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json("Updates are not available in this build"));
  }
  EXPECT_FALSE(shell.restart_requested());
  EXPECT_TRUE(call("plugin:process|restart").ok);
  EXPECT_TRUE(shell.restart_requested());
}

TEST_F(PluginsTest, AppInformationAndPaths) {
  EXPECT_EQ(call("plugin:app|version").value, json("0.10.0"));
  EXPECT_EQ(call("plugin:app|name").value, json("korvanest"));
  EXPECT_EQ(call("plugin:app|identifier").value, json("com.korvanest.desktop"));
  // join resolves ".." while joining, so "b/../c" shrinks to "c".
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b/../c", "d.sql"}}}).value, json("/a/c/d.sql"));
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b.sql"}, {"ext", ".sql"}}).value, json("b"));
  // Only the last suffix counts, and it comes without its dot: "gz", not "tar.gz".
  EXPECT_EQ(call("plugin:path|extname", {{"path", "/a/b.tar.gz"}}).value, json("gz"));
  // A trailing slash is not an empty last part, so the parent of "/a/b/" is "/a" and not "/a/b".
  EXPECT_EQ(call("plugin:path|dirname", {{"path", "/a/b/"}}).value, json("/a"));
  // An unknown directory name is an error, not an empty path that the page might go on to use.
  EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "nowhere"}}).ok);
}

}  // namespace
}  // namespace korvanest::shell
