// "check" run by the built agent: each mistake it exists to catch gives
// one line naming the bundle and status 1; nothing is fetched or written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

// A bundle that passes every check; cases add or replace lines.
const std::string kGood = "[bundle.good]\nurl = http://127.0.0.1:9/g.tar.gz\ntarget_dir = g\n";

std::vector<std::string> problemLines(const std::string& out) {
    std::vector<std::string> problems;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("problem: ")) problems.push_back(line);
        start = end + 1;
    }
    return problems;
}

ProcessResult check(const TempDir& dir, const std::string& text) {
    writeFile(dir / "q.conf", text);
    RunOptions options;
    options.args = {"-c", "q.conf", "check"};
    options.working_dir = dir.str();
    return runProcess(quillsteadBinary(), options);
}

TEST(CheckCommand, EachProblemIsOneLineAndStatusOne) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {"url that does not parse", kGood + "[bundle.b]\nurl = http://[::1/x\ntarget_dir = b\n",
         "problem: bundle 'b': url 'http://[::1/x' does not parse (error.InvalidFormat)"},
        {"unsupported scheme", kGood + "[bundle.b]\nurl = ftp://h/x\ntarget_dir = b\n",
         "problem: bundle 'b': url 'ftp://h/x' has the unsupported scheme 'ftp'"},
        {"password is not shown",
         kGood + "[bundle.b]\nurl = gopher://u:secret@h/x\ntarget_dir = b\n",
         "problem: bundle 'b': url 'gopher://u:***@h/x' has the unsupported scheme 'gopher'"},
        {"raw without filename",
         kGood + "[bundle.b]\nurl = http://h/m\ntarget_dir = b\nformat = raw\n",
         "problem: bundle 'b': format = raw without a filename"},
        {"unknown user",
         kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = b\nextract_owner = no-such-user-q1\n",
         "problem: bundle 'b': extract_owner 'no-such-user-q1' names a user or group that does not exist"},
        {"unknown group",
         kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = b\nextract_owner = 0:no-such-group-q1\n",
         "problem: bundle 'b': extract_owner '0:no-such-group-q1' names a user or group that does not exist"},
        {"mode beyond 07777",
         kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = b\nextract_mode = 10644\n",
         "problem: bundle 'b': extract_mode 10644 is over 07777"},
        {"unknown key in a bundle", kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = b\nurll = y\n",
         "problem: bundle 'b': line 7: unknown key 'urll' ignored"},
        {"unknown key in [global]", "[global]\ntls_verifi = no\n" + kGood,
         "problem: [global]: line 2: unknown key 'tls_verifi' ignored"},
        {"header with a blank instead of the dot",
         kGood + "[bundle site]\nurl = http://h/x\ntarget_dir = s\n",
         "problem: line 4: section '[bundle site]' is not [global], [bundle] or [bundle.NAME]; "
         "its keys are ignored"},
        {"key before any header", "url = http://h/x\n" + kGood,
         "problem: line 1: key 'url' stands before any section; ignored"},
        {"value that does not parse", kGood + "io_timeout = 5s\n",
         "problem: bundle 'good': line 4: value of io_timeout ignored"},
        {"bundle without target_dir", kGood + "[bundle.b]\nurl = http://h/x\n",
         "problem: bundle 'b' lacks url or target_dir and is skipped"},
        {"public key that cannot be read",
         kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = b\npublic_key = missing.pub\n",
         "problem: bundle 'b': public_key 'missing.pub' cannot be read (error.FileNotFound)"},
        {"two bundles of one name", kGood + "[bundle.good]\nurl = http://h/x\ntarget_dir = other\n",
         "problem: bundle 'good' is defined more than once; the later one (line 4) is skipped"},
        {"two bundles in one directory",
         kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = g/\n",
         "problem: bundles 'good' and 'b' share target_dir g/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto result = check(dir, c.text);
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_EQ(problemLines(result.out), std::vector<std::string>{c.problem}) << result.out;
        // Nothing below any target_dir, nothing fetched: the directory holds
        // only the configuration.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    }
}

TEST(CheckCommand, ResolvedSettingsOfAGoodConfiguration) {
    TempDir dir;
    const auto result = check(dir,
                              "[global]\nio_timeout = 30\nkeep_versions = 3\n"
                              "[bundle.site]\nurl = https://u:pw@h/s.tar.gz\ntarget_dir = s\n"
                              "poll_interval = 300\nextract_owner = 0:0\nextract_mode = 644\n"
                              "authorization = Bearer t0ken\nio_timeout = 5\n"
                              "[bundle.motd]\nurl = http://h/m\ntarget_dir = m\nformat = raw\n"
                              "filename = motd\nmode = direct\n");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              "[site] url=https://u:***@h/s.tar.gz dir=s poll=300s mode=versioned format=archive "
              "extract_owner=0:0 extract_mode=0644 authorization=*** io_timeout=5s keep_versions=3\n"
              "[motd] url=http://h/m dir=m poll=60s mode=direct format=raw filename=motd "
              "io_timeout=30s keep_versions=3\n"
              "configuration ok: 2 bundle(s)\n");
    // The daemon's loader keeps its lines; check adds no warning of its own there.
    EXPECT_EQ(result.err, "info(config): loaded config from q.conf: 2 bundle(s)\n");
}

TEST(CheckCommand, UnusableConfigurationIsStatusOne) {
    TempDir dir;
    const auto result = check(dir, "[bundle.x]\nurl = http://h/\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
}

// Every URL check prints goes through the one masking function: the one
// the log uses, so "u:@h" and "u:pw@h" look alike everywhere.
TEST(CheckCommand, EveryUrlItPrintsMasksItsPassword) {
    TempDir dir;
    writeFile(dir / "key.pub", "untrusted comment: k\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
    const auto result = check(dir,
                              "[bundle.site]\nurl = http://u:@h/s.tar.gz\ntarget_dir = s\n"
                              "public_key = key.pub\nsignature_url = https://s:sigpw@h/s.sig\n"
                              "proxy = http://p:proxypw@127.0.0.1:3128\n"
                              "[bundle.bad]\nurl = gopher://g:gopherpw@h/x\ntarget_dir = b\n");
    const std::string all = result.out + result.err;
    for (const std::string_view secret : {"sigpw", "proxypw", "gopherpw"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    }
    for (const std::string_view shown :
         {"url=http://u:***@h/s.tar.gz", "signature_url=https://s:***@h/s.sig",
          "proxy=http://p:***@127.0.0.1:3128", "url 'gopher://g:***@h/x'"}) {
        EXPECT_NE(all.find(shown), std::string::npos) << shown << " not in\n" << all;
    }
}

}  // namespace
}  // namespace qs::test
