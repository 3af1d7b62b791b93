// Status records, the metrics file and "status", with the built agent
// polling loopback servers.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/agent_run.hpp"
#include "support/as_user.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr ScriptedServerOptions kRepeating{.repeat_last = true, .lifetime = 30s};
const std::string kPayload = "HTTP/1.1 200 OK\r\nETag: \"r7\"\r\ncontent-length: 2\r\n\r\nok";
const std::string kNotModified = "HTTP/1.1 304 Not Modified\r\n\r\n";
const std::string kRefused = "http://127.0.0.1:9/x";

ProcessResult agent(const std::string& conf, const std::string& command) {
    RunOptions options;
    options.args = {"-c", conf, command};
    options.timeout = 15s;
    return runProcess(quillsteadBinary(), options);
}

std::string bundleSection(const std::string& name, const std::string& url, const std::string& dir) {
    return "[bundle." + name + "]\nurl = " + url + "\ntarget_dir = " + dir +
           "\nformat = raw\nfilename = f\nmode = direct\npoll_interval = 3600\n";
}

// The table's cells: columns are set apart by at least two blanks.
std::vector<std::vector<std::string>> tableCells(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        std::vector<std::string> cells;
        static const std::regex gap(" {2,}");
        std::sregex_token_iterator it(line.begin(), line.end(), gap, -1);
        for (; it != std::sregex_token_iterator(); ++it) cells.push_back(*it);
        rows.push_back(cells);
        start = end + 1;
    }
    return rows;
}

// Ages are "Ns ago" for a run a moment ago.
std::string plainAge(const std::string& cell) {
    return std::regex_replace(cell, std::regex("^[0-9]s ago$"), "Ns ago");
}

TEST(StatusCommand, TableOfOkFailingAndNeverRunBundles) {
    ScriptedServer fresh({script::respond(kPayload)}, kRepeating);
    TempDir dir;
    const std::string state_dir = dir / "state/sub";
    fs::create_directory(dir / "state");
    const std::string head = "[global]\nstate_dir = " + state_dir + "\n";
    const std::string good = bundleSection("good", fresh.url("/g"), dir / "g");
    const std::string bad = bundleSection("bad", kRefused, dir / "b");
    writeFile(dir / "q.conf", head + good + bad);
    EXPECT_EQ(agent(dir / "q.conf", "once").exit_status, 2);
    // Created for the records, readable by the agent's user only.
    EXPECT_EQ(fs::status(state_dir).permissions() & fs::perms::all, fs::perms::owner_all);

    struct Case {
        std::string_view name;
        std::string config;
        int exit_status;
        std::vector<std::vector<std::string>> rows;
    };
    const std::vector<std::string> header = {"BUNDLE", "STATE", "VERSION", "LIVE SINCE", "LAST SUCCESS",
                                             "LAST ATTEMPT", "FAILURES", "LAST ERROR"};
    const std::vector<std::string> good_row = {"good", "installed", "r7", "Ns ago", "Ns ago", "Ns ago", "0", "-"};
    const Case cases[] = {
        {"only a good bundle", head + good, 0, {header, good_row}},
        {"a failing one and one never run",
         head + good + bad + bundleSection("new", kRefused, dir / "n"), 2,
         {header, good_row,
          {"bad", "fetch_failed", "-", "-", "never", "Ns ago", "1", "fetch failed: connection refused by 127.0.0.1:9"},
          {"new", "never run", "-", "-", "never", "never", "0", "-"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "status.conf", c.config);
        const auto result = agent(dir / "status.conf", "status");
        EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
        auto rows = tableCells(result.out);
        for (auto& row : rows)
            for (auto& cell : row) cell = plainAge(cell);
        EXPECT_EQ(rows, c.rows) << result.out;
        // Standard output is a pipe here: no colour.
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    }

    writeFile(dir / "none.conf", good);
    const auto without = agent(dir / "none.conf", "status");
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_EQ(without.out, "");
    EXPECT_NE(without.err.find("error(quillstead): no state_dir in "), std::string::npos) << without.err;
}

TEST(StatusCommand, ColourOnlyOnATerminal) {
    TempDir dir;
    writeFile(dir / "q.conf", "[global]\nstate_dir = " + (dir / "state") + "\n" +
                                  bundleSection("fresh", kRefused, dir / "t"));
    // Python gives the agent a pseudo-terminal as standard output.
    RunOptions options;
    options.args = {"-c",
                    "import os, pty, sys\n"
                    "pid, fd = pty.fork()\n"
                    "if pid == 0:\n"
                    "    os.execv(sys.argv[1], [sys.argv[1], '-c', sys.argv[2], 'status'])\n"
                    "out = b''\n"
                    "while True:\n"
                    "    try:\n"
                    "        chunk = os.read(fd, 4096)\n"
                    "    except OSError:\n"
                    "        break\n"
                    "    if not chunk:\n"
                    "        break\n"
                    "    out += chunk\n"
                    "_, status = os.waitpid(pid, 0)\n"
                    "sys.stdout.write(repr(out) + ' ' + str(os.waitstatus_to_exitcode(status)))\n",
                    quillsteadBinary(), dir / "q.conf"};
    const auto result = runProcess("/usr/bin/python3", options);
    EXPECT_NE(result.out.find("\\x1b[33mnever run\\x1b[0m"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with(" 2")) << result.out;
}

// Fields of a record as Python's json module reads them.
std::string recordFields(const std::string& path) {
    RunOptions options;
    options.args = {"-c",
                    "import json,sys\n"
                    "d = json.load(open(sys.argv[1]))\n"
                    "ok = d['last_attempt'] is not None and (d['last_success'] is None or "
                    "d['last_success'] <= d['last_attempt'])\n"
                    "print(d['bundle'], d['url'], d['result'], d['consecutive_failures'], "
                    "d['last_error'], d['version'], d['etag'], d['bytes'], "
                    "d['last_success'] is None, ok, "
                    "type(d['duration_ms']).__name__, d['target_dir'].rsplit('/', 1)[1], d['last_success'], "
                    "sep='|')\n",
                    path};
    return runProcess("/usr/bin/python3", options).out;
}

TEST(StatusCommand, RecordsAndMetricsAfterInstallsNotModifiedAndFailures) {
    ScriptedServer fresh({script::respond(kPayload)}, kRepeating);
    ScriptedServer unchanged({script::respond(kNotModified)}, kRepeating);
    TempDir dir;
    const std::string head = "[global]\nstate_dir = " + (dir / "state") +
                             "\nmetrics_file = " + (dir / "metrics.prom") + "\n";
    struct Step {
        std::string_view name;
        std::string url;
        int exit_status;
        std::string fields;
    };
    const Step steps[] = {
        {"install", fresh.url("/p"), 0, "s|" + fresh.url("/p") + "|installed|0|None|r7|\"r7\"|2|False|True|int|t|"},
        {"304", unchanged.url("/p"), 0,
         "s|" + unchanged.url("/p") + "|unchanged|0|None|r7|\"r7\"|2|False|True|int|t|"},
        {"failure", "http://u:pw@127.0.0.1:9/p", 2,
         "s|http://u:***@127.0.0.1:9/p|fetch_failed|1|fetch failed: connection refused by 127.0.0.1:9|r7|\"r7\"|2|False|True|int|t|"},
        {"second failure", kRefused, 2,
         "s|" + kRefused + "|fetch_failed|2|fetch failed: connection refused by 127.0.0.1:9|r7|\"r7\"|2|False|True|int|t|"},
    };
    // Failures keep the time of the last good cycle.
    std::string last_success;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        writeFile(dir / "q.conf", head + bundleSection("s", step.url, dir / "t"));
        const auto result = agent(dir / "q.conf", "once");
        EXPECT_EQ(result.exit_status, step.exit_status) << result.err;
        const std::string fields = recordFields(dir / "state/s.json");
        ASSERT_TRUE(fields.starts_with(step.fields)) << fields;
        if (step.exit_status == 0) {
            last_success = fields.substr(step.fields.size());
        } else {
            EXPECT_EQ(fields.substr(step.fields.size()), last_success);
        }
    }
    EXPECT_EQ(listDir(dir / "state"), std::vector<std::string>{"s.json"});

    // The last run's process saw one failed cycle and no download.
    const std::string metrics = readFile(dir / "metrics.prom");
    for (const std::string line :
         {"quillstead_bundle_consecutive_failures{bundle=\"s\"} 2",
          "quillstead_bundle_cycles_total{bundle=\"s\",outcome=\"fetch_failed\"} 1",
          "quillstead_bundle_cycles_total{bundle=\"s\",outcome=\"installed\"} 0",
          "quillstead_download_bytes_total{bundle=\"s\"} 0", "quillstead_bundle_info{bundle=\"s\",version=\"r7\"} 1",
          "quillstead_build_info{version=\"0.3.1\"} 1"}) {
        EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
    }
}

TEST(StatusCommand, MetricsOfHostileNamesPassPromtool) {
    ASSERT_TRUE(fs::exists("/usr/bin/promtool"))
        << "promtool (Debian package prometheus) is missing: run scripts/install-deps.sh";
    ScriptedServer fresh({script::respond(kPayload)}, kRepeating);
    TempDir dir;
    std::string conf = "[global]\nmetrics_file = " + (dir / "m.prom") + "\n";
    // Quotes, a backslash, a control byte, invalid UTF-8 and a repeated name.
    const std::vector<std::string> names = {"q\"u\\o\x01te", "bad\xff\xfe", "dup", "dup",
                                            std::string(300, 'L')};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Hooks give the hook runs' series, one failing.
        conf += bundleSection(names[i], i % 2 == 0 ? fresh.url("/x") : kRefused,
                              dir / ("t" + std::to_string(i))) +
                (i == 0 ? "post_sync = exit 3\n" : i == 2 ? "post_sync = true\n" : "");
    }
    writeFile(dir / "q.conf", conf);
    EXPECT_EQ(agent(dir / "q.conf", "once").exit_status, 2);
    RunOptions options;
    options.args = {"check", "metrics"};
    options.stdin_text = readFile(dir / "m.prom");
    const auto checked = runProcess("/usr/bin/promtool", options);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err << options.stdin_text;
}

TEST(StatusCommand, ReadersNeverSeeAPartialFile) {
    ScriptedServer unchanged({script::respond(kNotModified)}, kRepeating);
    TempDir dir;
    std::string conf = "[global]\nstate_dir = " + (dir / "state") + "\nmetrics_file = " +
                       (dir / "m.prom") + "\n";
    for (const char* name : {"a", "b"}) {
        conf += "[bundle." + std::string(name) + "]\nurl = " + unchanged.url("/") +
                "\ntarget_dir = " + (dir / name) + "\npoll_interval = 0\n";
    }
    writeFile(dir / "q.conf", conf);
    RunOptions options;
    options.args = {"-c", dir / "q.conf"};
    RunningProcess daemon(quillsteadBinary(), options);
    ASSERT_TRUE(waitForFile(dir / "m.prom", ""));
    int reads = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string record = readFile(dir / "state/a.json");
        ASSERT_TRUE(parseFlatJsonObject(record)) << record;
        const std::string metrics = readFile(dir / "m.prom");
        ASSERT_TRUE(metrics.starts_with("# HELP ") && metrics.ends_with("{version=\"0.3.1\"} 1\n"))
            << metrics;
        ++reads;
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10s).exit_status, 0);
    EXPECT_GT(reads, 0);
}

// Whoever may write into state_dir may plant the digest record that makes
// skip_identical pass a payload by, or forge what status says: the agent's
// own directory is made private, another's (or a shared sticky one) refused.
TEST(StatusCommand, AStateDirOpenToOthersIsMadePrivateOrRefused) {
    ScriptedServer fresh({script::respond(kPayload)}, kRepeating);
    struct Case {
        std::string_view name;
        fs::perms mode;
        bool other_owner;
        int exit_status;
        std::string line;
        fs::perms mode_after;
    };
    constexpr fs::perms kPrivate = fs::perms::owner_all;
    const Case cases[] = {
        {"own, open to all", fs::perms::all, false, 0, "warning(quillstead): state_dir {} was open to other users; made private (0700)", kPrivate},
        {"own, group may read", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
         false, 0, "warning(quillstead): state_dir {} was open to other users; made private (0700)", kPrivate},
        {"own, already private", kPrivate, false, 0, "", kPrivate},
        {"own, shared and sticky", fs::perms::all | fs::perms::sticky_bit, false, 1,
         "error(quillstead): state_dir {} is writable by other users; refusing it",
         fs::perms::all | fs::perms::sticky_bit},
        {"another user's", kPrivate, true, 1,
         "error(quillstead): state_dir {} is writable by other users; refusing it", kPrivate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && !runningAsRoot()) continue;
        TempDir dir;
        const std::string state_dir = dir / "state";
        fs::create_directory(state_dir);
        fs::permissions(state_dir, c.mode);
        if (c.other_owner) {
            const Account other = unprivilegedAccount();
            ASSERT_EQ(::chown(state_dir.c_str(), other.uid, other.gid), 0);
        }
        writeFile(dir / "q.conf", "[global]\nstate_dir = " + state_dir + "\n" +
                                      bundleSection("s", fresh.url("/"), dir / "t"));
        const auto result = agent(dir / "q.conf", "once");
        EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
        if (c.line.empty()) {
            EXPECT_EQ(result.err.find("state_dir"), std::string::npos) << result.err;
        } else {
            std::string line = c.line;
            line.replace(line.find("{}"), 2, state_dir);
            EXPECT_NE(result.err.find(line + "\n"), std::string::npos) << result.err;
        }
        EXPECT_EQ(fs::status(state_dir).permissions(), c.mode_after);
        // A refused state_dir holds nothing new, and nothing was fetched.
        EXPECT_EQ(fs::exists(dir / "state/s.json"), c.exit_status == 0);
        EXPECT_EQ(fs::exists(dir / "t/f"), c.exit_status == 0);
    }
}

TEST(StatusCommand, AnUnwritableStateDirIsOneWarningPerCycle) {
    ScriptedServer fresh({script::respond(kPayload)}, kRepeating);
    TempDir dir;
    writeFile(dir / "not-a-dir", "");
    writeFile(dir / "q.conf", "[global]\nstate_dir = " + (dir / "not-a-dir") + "\nmetrics_file = " +
                                  (dir / "missing/m.prom") + "\n" +
                                  bundleSection("s", fresh.url("/"), dir / "t"));
    const auto result = agent(dir / "q.conf", "once");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "t/f"), "ok");
    EXPECT_NE(result.err.find("warning(quillstead): [s] failed to write status record " +
                              (dir / "not-a-dir/s.json") + ": error.NotDir\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("warning(quillstead): failed to write metrics_file " +
                              (dir / "missing/m.prom") + ": error.FileNotFound\n"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace qs::test
