// End-to-end tests of the built agent: command line, start-up, shutdown.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path this build was configured to read without -c.
constexpr std::string_view kDefaultConfigPath = QUILLSTEAD_CONFIG_PATH;

const std::string kVersion = "quillstead 0.3.1\n";
const std::string kUsage =
    "quillstead -- configuration bundle pull agent\n"
    "\n"
    "Usage: quillstead [-c config] [-v] [-h] [COMMAND [ARGS]]\n"
    "\n"
    "Options:\n"
    "  -c <path>    Config file (default: " + std::string(kDefaultConfigPath) + ")\n"
    "  -v           Print version and exit\n"
    "  -h           Print this help and exit\n"
    "\n"
    "Commands:\n"
    "  run                       Run the agent until stopped (the default)\n"
    "  once                      Sync every bundle once, then exit\n"
    "  check                     Check the configuration without fetching anything\n"
    "  status [--json]           Show each bundle's state from the records in state_dir\n"
    "  versions BUNDLE [--json]  List a bundle's kept versions, newest first\n"
    "  rollback BUNDLE [VERSION] [--no-hooks]\n"
    "                            Switch a bundle back to a kept version\n"
    "  pin BUNDLE VERSION        Switch to a kept version and install nothing new\n"
    "  unpin BUNDLE              Let a pinned bundle install new versions again\n"
    "  metadata --bundle NAME --serial N --expires DURATION PAYLOAD\n"
    "                            Print the signed-metadata file of a payload\n";

test::ProcessResult run(std::vector<std::string> args, const std::string& working_dir = "") {
    test::RunOptions options;
    options.args = std::move(args);
    options.working_dir = working_dir;
    options.timeout = 10s;
    return test::runProcess(test::quillsteadBinary(), options);
}

// Opens the write end of a FIFO once the agent has opened its read end;
// false if the agent does not get there in time.
int openFifoWriter(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

void writeAndClose(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Waits until the process sits in (clock_)nanosleep, i.e. between passes.
bool waitUntilSleeping(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        std::string number;
        if (!(in >> number)) {
            // No /proc access: a pass of quick failing syncs is over long before this.
            std::this_thread::sleep_for(500ms);
            return true;
        }
        if (number == "230" || number == "35") return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(AgentBinary, VersionAndUsageAreWrittenByteForByte) {
    struct Case {
        std::vector<std::string> args;
        const std::string& out;
    };
    const Case cases[] = {
        {{"-v"}, kVersion},
        {{"--version"}, kVersion},
        {{"-h"}, kUsage},
        {{"--help"}, kUsage},
        {{"once", "-c", "x", "-v", "-h"}, kVersion},
        {{"-h", "-v"}, kUsage},
        // The configuration is never opened once -v is seen.
        {{"-c", "/nonexistent/quillstead.conf", "-v"}, kVersion},
    };
    ASSERT_EQ(kVersion.size(), 17u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(AgentBinary, VersionToABrokenPipeFailsWithStatusOne) {
    // Python starts the agent with standard output a pipe whose reader is gone.
    const std::string script =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "p = subprocess.run([sys.argv[1], '-v'], stdout=w, stderr=subprocess.PIPE)\n"
        "sys.stdout.write(repr(p.stderr) + ' ' + str(p.returncode))\n";
    test::RunOptions options;
    options.args = {"-c", script, test::quillsteadBinary()};
    const auto result = test::runProcess("/usr/bin/python3", options);
    EXPECT_EQ(result.out, "b'error: BrokenPipe\\n' 1");
}

TEST(AgentBinary, StartUpFailures) {
    test::TempDir dir;
    // A file called -v with no bundle: "-c -v" reads it instead of printing the version.
    test::writeFile(dir / "-v", "[global]\n");
    test::writeFile(dir / "second.conf", "[bundle.x]\nurl = http://h/\n");
    fs::create_directory(dir / "conf.d");
    // Exactly at the size limit (parsed, holds no bundle) and one byte beyond it.
    std::string at_limit = "[global]\n#";
    at_limit.resize(262144 - 1, 'x');
    at_limit += "\n";
    test::writeFile(dir / "limit.conf", at_limit);
    test::writeFile(dir / "big.conf", at_limit + "\n");
    std::string long_path = dir.str();
    while (long_path.size() < 1024) long_path += "/n";
    long_path.resize(1024, 'n');

    constexpr std::string_view kNoBundles = "error(config): no valid bundle definitions found\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-c", "-v"}, std::string(kNoBundles)},
        {{"-c", "missing.conf", "-c", "second.conf"},
         "warning(config): bundle 'x' missing url or target_dir, skipping\n" + std::string(kNoBundles)},
        {{"-c", "missing.conf", "once"}, "error(config): config file not found: missing.conf\n"},
        {{"-c", dir / "conf.d"}, "error: IsDir\n"},
        {{"-c", "limit.conf"}, std::string(kNoBundles)},
        {{"-c", "big.conf"}, "error: FileTooBig\n"},
        {{"-c", long_path}, "error: NameTooLong\n"},
        {{"-c", "-v/x"}, "error: NotDir\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back().substr(0, 60));
        const auto result = run(c.args, dir.str());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(AgentBinary, DefaultPathIsReadWithoutUsableDashC) {
    if (fs::exists(kDefaultConfigPath)) GTEST_SKIP() << "a configuration is installed here";
    for (const auto& args : {std::vector<std::string>{}, {"-c"}, {"run"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "error(config): config file not found: " +
                                  std::string(kDefaultConfigPath) + "\n");
    }
}

TEST(AgentBinary, SummaryAndCachedEtagsThenShutdownOnSigterm) {
    test::TempDir dir;
    for (const char* sub : {"a", "b", "c", "d", "e"}) fs::create_directory(dir / sub);
    test::writeFile(dir / "a/.etag", "W/\"a1\"\n");
    test::writeFile(dir / "c/.etag", " \t\n");
    // 257 bytes: over the record limit, so delta starts without an ETag.
    test::writeFile(dir / "d/.etag", "\"" + std::string(255, 'd') + "\"");
    test::writeFile(dir / "e/.etag", "\"e\"");
    const std::string d = dir.str();
    const std::string conf = dir / "q.conf";
    test::writeFile(conf,
                    "[global]\ntls_verify = no\n"
                    "[bundle.alpha]\nurl = http://127.0.0.1:9/a.tar.gz\ntarget_dir = " + d + "/a\n"
                    "poll_interval = 300\n"
                    "[bundle.beta]\nurl = https://h/b.txt\ntarget_dir = " + d + "/b\n"
                    "mode = direct\nformat = raw\nfilename = b\nauthorization = Bearer t\n"
                    "[bundle.broken]\nurl = http://h/\n"
                    "[bundle.gamma]\nurl = u\ntarget_dir = " + d + "/c\nmode = direct\n"
                    "proxy = http://ops:s3cret@127.0.0.1:9\n"
                    "[bundle.delta]\nurl = u\ntarget_dir = " + d + "/d\n"
                    "[bundle.eps]\nurl = u\ntarget_dir = " + d + "/e/\npoll_interval = 0\n");
    test::RunOptions options;
    options.args = {"-c", conf};
    test::RunningProcess agent(test::quillsteadBinary(), options);
    ASSERT_TRUE(agent.waitForStderr("[eps] cached etag", 10s)) << agent.stderrSoFar();
    agent.signal(SIGTERM);
    const auto result = agent.wait(10s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    // The first pass polls every bundle; those lines follow the summary and
    // are the sync cycle's business, so only the start-up part is compared.
    const std::string last_startup_line = "[eps] cached etag: \"e\"\n";
    const std::size_t first_poll = result.err.find(last_startup_line);
    ASSERT_NE(first_poll, std::string::npos);
    const std::string startup = result.err.substr(0, first_poll + last_startup_line.size());
    EXPECT_TRUE(result.err.ends_with("info(quillstead): shutdown complete\n")) << result.err;
    EXPECT_EQ(startup + "info(quillstead): shutdown complete\n",
              "warning(config): bundle 'broken' missing url or target_dir, skipping\n"
              "info(config): loaded config from " + conf + ": 5 bundle(s)\n"
              "info(quillstead): quillstead 0.3.1 starting (5 bundle(s))\n"
              "info(quillstead):   [alpha] url=http://127.0.0.1:9/a.tar.gz dir=" + d +
                  "/a poll=300s mode=versioned\n"
              "info(quillstead):   [beta] url=https://h/b.txt dir=" + d +
                  "/b poll=60s mode=raw\n"
              "info(quillstead):   [gamma] url=u dir=" + d + "/c poll=60s mode=direct proxy=http://ops:***@127.0.0.1:9\n"
              "info(quillstead):   [delta] url=u dir=" + d + "/d poll=60s mode=versioned\n"
              "info(quillstead):   [eps] url=u dir=" + d + "/e/ poll=0s mode=versioned\n"
              "info(quillstead):   [alpha] cached etag: W/\"a1\"\n"
              "info(quillstead):   [eps] cached etag: \"e\"\n"
              "info(quillstead): shutdown complete\n");
}

TEST(AgentBinary, StopSignalDuringTheSleepEndsWithStatusZero) {
    test::TempDir dir;
    const std::string conf = dir / "q.conf";
    test::writeFile(conf, "[bundle]\nurl = http://127.0.0.1:9/\ntarget_dir = " + (dir / "t") +
                              "\npoll_interval = 0\n");
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        test::RunOptions options;
        options.args = {"-c", conf};
        test::RunningProcess agent(test::quillsteadBinary(), options);
        ASSERT_TRUE(agent.waitForStderr("[default] url=", 10s)) << agent.stderrSoFar();
        ASSERT_TRUE(waitUntilSleeping(agent.pid()));
        agent.signal(signal_number);
        // The sleep resumes after the signal; the flag is seen once it ends.
        const auto result = agent.wait(10s);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0);
        // The refused poll is logged, then the shutdown line ends the run.
        EXPECT_TRUE(result.err.ends_with(
            "error(quillstead): [default] fetch failed: connection refused by 127.0.0.1:9\n"
            "info(quillstead): shutdown complete\n"))
            << result.err;
    }
}

TEST(AgentBinary, ConfigurationFromAFifoWithSigtermDuringTheRead) {
    test::TempDir dir;
    const std::string fifo = dir / "conf.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::RunOptions options;
    options.args = {"-c", fifo};
    test::RunningProcess agent(test::quillsteadBinary(), options);
    const int writer = openFifoWriter(fifo);
    ASSERT_GE(writer, 0);
    // The agent now waits for the text; the stop request is held until
    // start-up is over, and then no bundle is polled.
    agent.signal(SIGTERM);
    writeAndClose(writer, "[bundle.f]\nurl = u\ntarget_dir = " + (dir / "f") + "\n");
    const auto result = agent.wait(10s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "info(config): loaded config from " + fifo + ": 1 bundle(s)\n"
                          "info(quillstead): quillstead 0.3.1 starting (1 bundle(s))\n"
                          "info(quillstead):   [f] url=u dir=" + (dir / "f") +
                              " poll=60s mode=versioned\n"
                          "info(quillstead): shutdown complete\n");
}

// With standard error closed or a pipe nobody reads, the agent must still
// start, run and stop cleanly. Once it sleeps between passes, every start-up
// line and the first pass's lines have been attempted.
TEST(AgentBinary, RunsWithoutAUsableStandardError) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "stderr closed" : "stderr a broken pipe");
        test::TempDir dir;
        fs::create_directory(dir / "t");
        const std::string conf = dir / "q.conf";
        test::writeFile(conf, "[bundle.s]\nurl = u\ntarget_dir = " + (dir / "t") + "\n");
        test::RunOptions options;
        options.args = {"-c", conf};
        options.close_stderr = closed;
        options.stderr_broken_pipe = !closed;
        test::RunningProcess agent(test::quillsteadBinary(), options);
        ASSERT_TRUE(waitUntilSleeping(agent.pid()));
        if (closed) {
            // Descriptor 2 must not be handed to the ETag record (or any later
            // file or socket): log lines would land in it.
            std::error_code ignored;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/fd/2", ignored),
                      "/dev/null");
        }
        agent.signal(SIGTERM);
        const auto result = agent.wait(10s);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST(AgentBinary, SampleConfigurationStarts) {
    test::TempDir dir;
    std::string text = test::readFile(test::sourceDir() + "/examples/demo.conf");
    for (std::size_t at; (at = text.find("@DEMO@")) != std::string::npos;) {
        text.replace(at, 6, dir.str());
    }
    const std::string conf = dir / "quillstead.conf";
    test::writeFile(conf, text);
    test::RunOptions options;
    options.args = {"-c", conf};
    test::RunningProcess agent(test::quillsteadBinary(), options);
    ASSERT_TRUE(agent.waitForStderr("[motd] url=", 10s)) << agent.stderrSoFar();
    agent.signal(SIGINT);
    const auto result = agent.wait(10s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.err.starts_with("info(config): loaded config from " + conf +
                                       ": 2 bundle(s)\n"
                                       "info(quillstead): quillstead 0.3.1 starting (2 bundle(s))\n"))
        << result.err;
}

}  // namespace
}  // namespace qs
