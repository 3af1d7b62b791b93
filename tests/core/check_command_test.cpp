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

// A bundle that passes every check, lines 1 to 3; cases add lines. "{dir}"
// stands for the test's directory, in the file and in the lines expected.
const std::string kGood = "[bundle.good]\nurl = http://127.0.0.1:9/g.tar.gz\ntarget_dir = {dir}/g\n";

std::string withDir(std::string text, const std::string& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
        text.replace(at, 5, dir);
    }
    return text;
}

std::vector<std::string> problemLines(const std::string& out) {
    std::vector<std::string> problems;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("q.conf:")) problems.push_back(line);
        start = end + 1;
    }
    return problems;
}

ProcessResult check(const TempDir& dir, const std::string& text) {
    writeFile(dir / "q.conf", withDir(text, dir.str()));
    RunOptions options;
    options.args = {"-c", "q.conf", "check"};
    options.working_dir = dir.str();
    return runProcess(quillsteadBinary(), options);
}

constexpr std::string_view kFallback = "; the agent uses the [global] value, or the default without one";

TEST(CheckCommand, EachSilentFallbackIsOneLineAndStatusOne) {
    struct Case {
        std::string_view name;
        std::string text;
        std::vector<std::string> problems;
    };
    const std::string kB = "[bundle.b]\nurl = http://h/x\ntarget_dir = {dir}/b\n";  // lines 4 to 6
    const std::string kComment =
        "the text after the value looks like a comment, but a comment needs a line of its own; ";
    const Case cases[] = {
        {"unit letter on poll_interval", kGood + "poll_interval = 10s\n",
         {"q.conf:4: poll_interval = '10s': is not a number; the agent uses 60 seconds"}},
        {"comment after poll_interval", kGood + "poll_interval = 10 ; ten seconds\n",
         {"q.conf:4: poll_interval = '10 ; ten seconds': " + kComment + "the agent uses 60 seconds"}},
        {"mistyped mode", kGood + "mode = drect\n",
         {"q.conf:4: mode = 'drect': is not versioned or direct; the agent uses versioned"}},
        {"unknown format", kGood + "format = tgz\n",
         {"q.conf:4: format = 'tgz': is not archive, raw or chunked; the agent uses archive"}},
        {"tls_verify = on", "[global]\ntls_verify = on\n" + kGood,
         {"q.conf:2: tls_verify = 'on': is not yes or no; the agent uses no: server certificates "
          "are not checked"}},
        {"not an octal mode", kGood + "extract_mode = 0889\n",
         {"q.conf:4: extract_mode = '0889': is not an octal mode; the agent uses the modes the "
          "archive gives"}},
        {"mode beyond 07777", kGood + "extract_mode = 10644\n",
         {"q.conf:4: extract_mode = '10644': is over 07777; the agent uses only its permission "
          "bits, 0644"}},
        {"proxy without a scheme", kGood + "proxy = 127.0.0.1:3128\n",
         {"q.conf:4: proxy = '127.0.0.1:3128': is not env or http://[user:password@]host:port "
          "(error.UnsupportedUriScheme); the agent uses it, and every fetch fails"}},
        {"comment after a url", "[bundle.m]\nurl = http://127.0.0.1:9/motd.txt   # production\n"
                                "target_dir = {dir}/m\n",
         {"q.conf:2: url = 'http://127.0.0.1:9/motd.txt   # production': " + kComment +
          "the agent uses the whole text as the value"}},
        {"comment after a directory", "[bundle.t]\nurl = http://h/x\ntarget_dir = {dir}/tc ; test\n",
         {"q.conf:3: target_dir = '{dir}/tc ; test': " + kComment +
          "the agent uses the whole text as the value"}},
        {"relative target_dir", "[bundle.r]\nurl = http://h/x\ntarget_dir = srv/r\n",
         {"q.conf:3: target_dir = 'srv/r': is a relative path; the agent uses it from the working "
          "directory, / under a service manager"}},
        {"relative public_key", kGood + "public_key = k.pub\n",
         {"q.conf:4: public_key = 'k.pub': is a relative path; the agent uses it from the working "
          "directory, / under a service manager"}},
        {"public key that cannot be read", kGood + "public_key = {dir}/missing.pub\n",
         {"q.conf:4: public_key = '{dir}/missing.pub': cannot be read (error.FileNotFound); the "
          "agent uses nothing from this bundle: it is skipped"}},
        {"the second of two keys cannot be read",
         kGood + "public_key = " + std::string(QUILLSTEAD_SOURCE_DIR) + "/examples/signed-bundle.pub, {dir}/gone.pub\n",
         {"q.conf:4: public_key = '" + std::string(QUILLSTEAD_SOURCE_DIR) +
          "/examples/signed-bundle.pub, {dir}/gone.pub': lists {dir}/gone.pub, which cannot be read "
          "(error.FileNotFound); the agent uses nothing from this bundle: it is skipped"}},
        {"a key list of commas alone", kGood + "public_key = ,\n",
         {"q.conf:4: public_key = ',': names no key file; the agent uses nothing from this bundle: it is skipped"}},
        {"metadata_url without public_key", kGood + "metadata_url = site.meta\n",
         {"q.conf:4: metadata_url = 'site.meta': needs public_key; the agent uses nothing from this "
          "bundle: it is skipped"}},
        {"metadata keys without metadata_url", kGood + "metadata_name = site\nmetadata_signature_url = s.sig\n",
         {"q.conf:4: metadata_name = 'site': does nothing without metadata_url; the agent uses nothing from this line",
          "q.conf:5: metadata_signature_url = 's.sig': does nothing without metadata_url; the agent uses "
          "nothing from this line"}},
        {"signature_url beside metadata_url",
         kGood + "public_key = " + std::string(QUILLSTEAD_SOURCE_DIR) +
             "/examples/signed-bundle.pub\nmetadata_url = m\nsignature_url = s.sig\n",
         {"q.conf:6: signature_url = 's.sig': does nothing with metadata_url: the payload is checked "
          "against the signed metadata; the agent uses nothing from this line"}},
        {"metadata_url in [global]", "[global]\nmetadata_url = m\n" + kGood,
         {"q.conf:2: metadata_url = 'm': is not a key of [global]; the agent uses nothing from this line"}},
        {"target_dir without its parent", "[bundle.p]\nurl = http://h/x\ntarget_dir = {dir}/no/p\n",
         {"q.conf:3: target_dir = '{dir}/no/p': has no parent directory {dir}/no; the agent uses "
          "it, and every install fails to create it"}},
        {"state_dir that cannot be written", "[global]\nstate_dir = {dir}/q.conf/state\n" + kGood,
         {"q.conf:2: state_dir = '{dir}/q.conf/state': cannot be written (error.NotDir); the agent "
          "uses no status records: each write fails with a warning"}},
        {"pre_switch in a direct bundle", kGood + "mode = direct\npre_switch = /bin/true\n",
         {"q.conf:5: pre_switch = '/bin/true': does nothing in a direct bundle; the agent uses "
          "nothing from this line"}},
        {"keep_versions in a raw bundle", kGood + "format = raw\nfilename = f\nkeep_versions = 3\n",
         {"q.conf:6: keep_versions = '3': does nothing in a raw bundle; the agent uses nothing from "
          "this line"}},
        {"chunk_store in a bundle that is not chunked", kGood + "chunk_store = store/\n",
         {"q.conf:4: chunk_store = 'store/': does nothing without format = chunked; the agent "
          "uses nothing from this line"}},
        {"chunk_connections over 16", kGood + "format = chunked\nchunk_connections = 17\n",
         {"q.conf:5: chunk_connections = '17': is out of range (1 to 16)" + std::string(kFallback)}},
        {"chunk_store that does not resolve", kGood + "format = chunked\nchunk_store = http://[x/\n",
         {"q.conf:5: chunk_store = 'http://[x/': does not resolve against url (error.InvalidFormat); "
          "the agent uses it, and every fetch fails"}},
        {"prune in a versioned bundle", kGood + "prune = yes\n",
         {"q.conf:4: prune = 'yes': does nothing in a versioned bundle; the agent uses nothing "
          "from this line"}},
        {"prune in a raw bundle", kGood + "format = raw\nfilename = f\nprune = yes\n",
         {"q.conf:6: prune = 'yes': does nothing in a raw bundle; the agent uses nothing from "
          "this line"}},
        {"a blank where the dot goes", kGood + "[bundle site]\nurl = http://h/x\ntarget_dir = {dir}/s\n",
         {"q.conf:4: [bundle site]: is not [global], [bundle] or [bundle.NAME]; the agent uses "
          "nothing from this section"}},
        {"only a blank where the dot goes", "[bundle site]\nurl = http://h/x\ntarget_dir = {dir}/s\n",
         {"q.conf:1: [bundle site]: is not [global], [bundle] or [bundle.NAME]; the agent uses "
          "nothing from this section",
          "q.conf: no bundle has both url and target_dir; the agent uses nothing and does not start"}},
        {"bundle without target_dir", kGood + "[bundle.b]\nurl = http://h/x\n",
         {"q.conf:4: [bundle.b]: has no target_dir; the agent uses nothing from this bundle: it is "
          "skipped"}},
        {"bundle without url", kGood + "[bundle]\ntarget_dir = {dir}/d\n",
         {"q.conf:4: [bundle]: has no url; the agent uses nothing from this bundle: it is skipped"}},
        {"number out of range", kGood + "poll_jitter = 101\n",
         {"q.conf:4: poll_jitter = '101': is out of range (0 to 100)" + std::string(kFallback)}},
        {"count below its minimum", "[global]\nkeep_versions = 0\n" + kGood,
         {"q.conf:2: keep_versions = '0': is out of range (1 to 4294967295); the agent uses the "
          "default"}},
        {"new key that is no number", kGood + "io_timeout = 5s\n",
         {"q.conf:4: io_timeout = '5s': is not a number" + std::string(kFallback)}},
        {"not yes or no", kGood + "durable = sure\n",
         {"q.conf:4: durable = 'sure': is not yes or no" + std::string(kFallback)}},
        {"url that does not parse", kGood + "[bundle.b]\nurl = http://[::1/x\ntarget_dir = {dir}/b\n",
         {"q.conf:5: url = 'http://[::1/x': does not parse (error.InvalidFormat); the agent uses "
          "it, and every fetch fails"}},
        {"unsupported scheme, password masked",
         kGood + "[bundle.b]\nurl = gopher://u:secret@h/x\ntarget_dir = {dir}/b\n",
         {"q.conf:5: url = 'gopher://u:***@h/x': has a scheme other than http and https; the agent "
          "uses it, and every fetch fails"}},
        {"raw without filename", kGood + kB + "format = raw\n",
         {"q.conf:7: format = 'raw': needs a filename; the agent uses it, and every install fails"}},
        {"unknown user", kGood + kB + "extract_owner = no-such-user-q1\n",
         {"q.conf:7: extract_owner = 'no-such-user-q1': names a user or group that does not exist; "
          "the agent uses it, and every install warns and keeps the extracting user's owner"}},
        {"unknown key in a bundle", kGood + "urll = y\n",
         {"q.conf:4: urll = 'y': is not a key of a bundle; the agent uses nothing from this line"}},
        {"unknown key in [global]", "[global]\ntls_verifi = no\n" + kGood,
         {"q.conf:2: tls_verifi = 'no': is not a key of [global]; the agent uses nothing from this "
          "line"}},
        {"bundle key in [global]", "[global]\npublic_key = /k.pub\n" + kGood,
         {"q.conf:2: public_key = '/k.pub': is not a key of [global]; the agent uses nothing from "
          "this line"}},
        {"key before any header", "url = http://h/x\n" + kGood,
         {"q.conf:1: url = 'http://h/x': stands before any section header; the agent uses nothing "
          "from this line"}},
        {"a second bundle of one name", kGood + "[bundle.good]\nurl = http://h/y\ntarget_dir = {dir}/y\n",
         {"q.conf:4: [bundle.good]: has the name of the bundle on line 1; the agent uses nothing "
          "from this bundle: it is skipped"}},
        {"two bundles in one directory", kGood + "[bundle.b]\nurl = http://h/x\ntarget_dir = {dir}/g/\n",
         {"q.conf:6: target_dir = '{dir}/g/': is also the target_dir of bundle 'good'; the agent "
          "uses it for both, and each install undoes the other's"}},
        {"several problems in file order", "[global]\ntls_verify = on\n" + kGood + "mode = drect\n" +
                                               "poll_interval = 1m\n",
         {"q.conf:2: tls_verify = 'on': is not yes or no; the agent uses no: server certificates "
          "are not checked",
          "q.conf:6: mode = 'drect': is not versioned or direct; the agent uses versioned",
          "q.conf:7: poll_interval = '1m': is not a number; the agent uses 60 seconds"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto result = check(dir, c.text);
        std::vector<std::string> expected;
        for (const std::string& line : c.problems) expected.push_back(withDir(line, dir.str()));
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_EQ(problemLines(result.out), expected) << result.out;
        EXPECT_TRUE(result.out.ends_with(std::to_string(expected.size()) + " problem(s) found\n"));
        // Each problem once: nothing more on standard error.
        EXPECT_EQ(result.err, "");
        // Nothing below any target_dir, nothing fetched: the directory holds
        // only the configuration.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    }
}

TEST(CheckCommand, ResolvedSettingsOfAGoodConfiguration) {
    TempDir dir;
    const auto result = check(dir,
                              "[global]\nio_timeout = 30\nkeep_versions = 3\n"
                              "[bundle.site]\nurl = https://u:pw@h/s.tar.gz\ntarget_dir = {dir}/s\n"
                              "poll_interval = 300\nextract_owner = 0:0\nextract_mode = 644\n"
                              "authorization = Bearer t0ken\nio_timeout = 5\n"
                              "[bundle.motd]\nurl = http://h/m\ntarget_dir = {dir}/m\nformat = raw\n"
                              "filename = motd\nmode = direct\n");
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, withDir(
              "[site] url=https://u:***@h/s.tar.gz dir={dir}/s poll=300s mode=versioned format=archive "
              "extract_owner=0:0 extract_mode=0644 authorization=*** io_timeout=5s keep_versions=3\n"
              "[motd] url=http://h/m dir={dir}/m poll=60s mode=direct format=raw filename=motd "
              "io_timeout=30s keep_versions=3\n"
              "configuration ok: 2 bundle(s)\n", dir.str()));
    EXPECT_EQ(result.err, "");
}

TEST(CheckCommand, UnusableConfigurationIsStatusOne) {
    TempDir dir;
    const auto result = check(dir, "[bundle.x]\nurl = http://h/\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "q.conf:1: [bundle.x]: has no target_dir; the agent uses nothing from this bundle: it "
              "is skipped\n"
              "q.conf: no bundle has both url and target_dir; the agent uses nothing and does not "
              "start\n"
              "2 problem(s) found\n");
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
          "proxy=http://p:***@127.0.0.1:3128", "url = 'gopher://g:***@h/x'"}) {
        EXPECT_NE(all.find(shown), std::string::npos) << shown << " not in\n" << all;
    }
}

}  // namespace
}  // namespace qs::test
