#include "providers/backup_restore/utils/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <thread>

#include "backup_test_support.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::ScratchDir;

ToolRunRequest sh(const std::string& script) {
  ToolRunRequest r;
  r.program = "/bin/sh";
  r.arguments = {"-c", script};
  return r;
}

TEST(ProcessRunner, ExitCodesAreAnsweredNotJudged) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 2", 2}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(run_tool_process_blocking(sh(c.script)).exit_code, c.code) << c.script;
  }
}

TEST(ProcessRunner, MissingProgramIsBackup008) {
  ToolRunRequest r;
  r.program = "/nonexistent/pg_dump";
  try {
    run_tool_process_blocking(r);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_008");
    EXPECT_NE(e.message().find("Failed to start process '/nonexistent/pg_dump'"), std::string::npos);
  }
}

TEST(ProcessRunner, MasksSecretsOnStderrOnlyAndHandsTrimmedLines) {
  auto r = sh("echo 'postgresql://app:s3cret@db/x' ; echo '  postgresql://app:s3cret@db/x  ' >&2");
  std::vector<std::string> lines;
  r.line_callback = [&](const std::string& l) { lines.push_back(l); };
  auto out = run_tool_process_blocking(r);
  EXPECT_EQ(out.stdout_text, "postgresql://app:s3cret@db/x\n");
  EXPECT_EQ(out.stderr_text.find("s3cret"), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "postgresql://app:***@db/x");
}

// A LATIN1 line used to end the reading; the child then blocked on a full pipe.
TEST(ProcessRunner, InvalidUtf8LineDoesNotStopDrainingEitherPipe) {
  auto r = sh("printf 'caf\\351\\n' >&2; head -c 1048576 /dev/zero | tr '\\0' e >&2; printf '\\nend\\n' >&2;"
              " head -c 1048576 /dev/zero | tr '\\0' o; printf 'x\\377y\\n'");
  std::size_t callbacks = 0;
  r.line_callback = [&](const std::string&) { ++callbacks; };
  auto out = run_tool_process_blocking(r);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text.substr(0, 7), "caf\xEF\xBF\xBD\n");
  EXPECT_NE(out.stderr_text.find("\nend\n"), std::string::npos);
  EXPECT_EQ(callbacks, 3u);
  EXPECT_EQ(out.stdout_text.size(), 1048576u + 6u);
  EXPECT_EQ(out.stdout_text.substr(1048576), "x\xEF\xBF\xBDy\n");
}

// The child sees only its three streams, runs in a session of its own and
// reads /dev/null when no input is given.
TEST(ProcessRunner, ChildGetsOnlyStandardStreamsAndOwnSession) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  auto out = run_tool_process_blocking(
      sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; "
         "awk '{print ($6 == $1) ? \"leader\" : \"member\"}' /proc/$$/stat; "
         "readlink /proc/$$/fd/0; cat | wc -c"));
  ::close(leaked);
  std::istringstream lines(out.stdout_text);
  std::string fds, session, stdin_target, stdin_bytes;
  std::getline(lines, fds);
  std::getline(lines, session);
  std::getline(lines, stdin_target);
  std::getline(lines, stdin_bytes);
  // The shell itself may hold one descriptor for the script it reads.
  EXPECT_EQ(fds.substr(0, 6), "0 1 2 ");
  EXPECT_LE(fds.size(), 8u) << fds;
  EXPECT_EQ(session, "leader");
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stdin_bytes, "0");
}

TEST(ProcessRunner, FeedsInputBytesAndGzipFiles) {
  ScratchDir dir;
  auto r = sh("cat");
  r.input.bytes = std::string("line one\nline two\n");
  EXPECT_EQ(run_tool_process_blocking(r).stdout_text, "line one\nline two\n");

  // Two gzip members back to back, as concatenated .gz files are.
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::string gz_path = dir / "dump.sql.gz";
  for (int part = 0; part < 2; ++part) {
    gzFile f = gzopen(gz_path.c_str(), part == 0 ? "wb" : "ab");
    gzwrite(f, plain.data(), static_cast<unsigned>(plain.size()));
    gzclose(f);
  }
  auto z = sh("cat");
  z.input.file_path = gz_path;
  z.input.gunzip = true;
  EXPECT_EQ(run_tool_process_blocking(z).stdout_text, plain + plain);

  testing::write_file(dir / "broken.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
  auto bad = sh("cat >/dev/null");
  bad.input.file_path = dir / "broken.gz";
  bad.input.gunzip = true;
  try {
    run_tool_process_blocking(bad);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_008");
  }
}

TEST(ProcessRunner, ChildThatStopsReadingFailsUnlessItReportsTheError) {
  std::string big(4 << 20, 'x');
  auto quits = sh("head -c 10 >/dev/null; exit 0");
  quits.input.bytes = big;
  EXPECT_THROW(run_tool_process_blocking(quits), AppError);
  auto fails = sh("head -c 10 >/dev/null; echo 'ERROR: syntax' >&2; exit 3");
  fails.input.bytes = big;
  auto out = run_tool_process_blocking(fails);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stderr_text, "ERROR: syntax\n");
}

// Running (not gone, not a zombie waiting for whoever adopted it).
bool running(pid_t pid) {
  std::string stat = testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(ProcessRunner, CancelKillsTheWholeGroupAndReapsIt) {
  ScratchDir dir;
  std::string pid_file = dir / "pid";
  // The tool starts a helper of its own, as pg_dump -j does, and stays silent.
  auto r = sh("sleep 60 & echo $! > " + pid_file + ".helper; echo $$ > " + pid_file + "; wait");
  auto flag = testing::new_flag();
  r.stop.cancel = flag;
  std::thread canceller([&] {
    while (testing::read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  try {
    run_tool_process_blocking(r);
    ADD_FAILURE() << "not cancelled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_005");
    EXPECT_EQ(e.message(), "Backup cancelled");
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  pid_t tool = std::stoi(testing::read_file(pid_file));
  pid_t helper = std::stoi(testing::read_file(pid_file + ".helper"));
  EXPECT_NE(::kill(tool, 0), 0);  // reaped, not left a zombie of ours
  for (int i = 0; i < 100 && running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(helper));
}

TEST(ProcessRunner, AbandonedRunKillsItsChild) {
  ScratchDir dir;
  std::string pid_file = dir / "pid";
  auto r = sh("echo $$ > " + pid_file + "; exec sleep 60");
  auto abandoned = testing::new_flag();
  r.stop.abandoned = abandoned;
  std::thread t([&] { EXPECT_THROW(run_tool_process_blocking(r), AppError); });
  while (testing::read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  abandoned->store(true);
  t.join();
  EXPECT_NE(::kill(std::stoi(testing::read_file(pid_file)), 0), 0);
}

TEST(ProcessRunner, TimeLimitKillsAHangingTool) {
  auto r = sh("exec sleep 60");
  r.time_limit = std::chrono::milliseconds(300);
  auto out = run_tool_process_blocking(r);
  EXPECT_TRUE(out.timed_out);
}

TEST(ProcessRunner, EnvironmentEntriesAreAddedNotInArgv) {
  auto r = sh("printf '%s' \"$PGPASSWORD\"; cat /proc/$$/cmdline | tr '\\0' ' ' >&2");
  r.environment["PGPASSWORD"] = "pa ss'word";
  auto out = run_tool_process_blocking(r);
  EXPECT_EQ(out.stdout_text, "pa ss'word");
  EXPECT_EQ(out.stderr_text.find("pa ss"), std::string::npos);
}

TEST(ProcessRunner, InheritedEntriesCanBeRemoved) {
  ::setenv("KORVANEST_RUNNER_PROBE", "inherited", 1);
  auto r = sh("printf '[%s]' \"$KORVANEST_RUNNER_PROBE\"");
  EXPECT_EQ(run_tool_process_blocking(r).stdout_text, "[inherited]");
  r.unset_environment = {"KORVANEST_RUNNER_PROBE"};
  EXPECT_EQ(run_tool_process_blocking(r).stdout_text, "[]");
  ::unsetenv("KORVANEST_RUNNER_PROBE");
}

// The input's pieces arrive whole and in order; the first byte goes alone,
// and the hook runs after the child has read it, before the rest is sent
// (the child sees the file the hook removes until then, never after).
TEST(ProcessRunner, PiecesFollowTheFirstByteOnceItWasRead) {
  ScratchDir dir;
  const std::string flag = dir / "flag";
  testing::write_file(flag, "x");
  auto r = sh("test -e " + flag + " && echo before; head -c 1; sleep 0.3; test -e " + flag +
              " || echo gone; cat");
  const std::string big(200000, 'b');
  r.input.pieces = {"a", "\n", big, "end"};
  int calls = 0;
  r.input.after_first_byte = [&] {
    ++calls;
    std::filesystem::remove(flag);
  };
  const auto out = run_tool_process_blocking(r);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "before\na" "gone\n" "\n" + big + "end");
  EXPECT_EQ(calls, 1);

  // A child that never reads: the hook still runs, once the run ends.
  calls = 0;
  auto idle = sh("exit 3");
  idle.input.pieces = {"abc"};
  idle.input.after_first_byte = [&] { ++calls; };
  EXPECT_EQ(run_tool_process_blocking(idle).exit_code, 3);
  EXPECT_EQ(calls, 1);
}

TEST(ProcessRunner, AsyncRunAnswersLikeTheBlockingOne) {
  auto out = testing::run_task(run_tool_process(sh("echo hi; exit 4")));
  EXPECT_EQ(out.stdout_text, "hi\n");
  EXPECT_EQ(out.exit_code, 4);
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
