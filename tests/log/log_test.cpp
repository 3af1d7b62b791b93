#include "log/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

TEST(Log, LinesHaveLevelScopeAndVerbatimValues) {
    test::StderrCapture capture;
    log::info(log::Scope::config, "loaded config from ", std::string("/etc/q.conf"), ": ", 3u,
              " bundle(s)");
    log::warn(log::Scope::bundle, "failed to chmod ", "a/b", " to ", log::octal(0644), ": ",
              Error::AccessDenied);
    log::error(log::Scope::http, "negative ", std::int64_t{-9223372036854775807LL - 1});
    log::info(log::Scope::quillstead, "shutdown complete");
    EXPECT_EQ(capture.text(),
              "info(config): loaded config from /etc/q.conf: 3 bundle(s)\n"
              "warning(bundle): failed to chmod a/b to 644: error.AccessDenied\n"
              "error(http): negative -9223372036854775808\n"
              "info(quillstead): shutdown complete\n");
}

TEST(Log, LongLinesArriveWholeAndInOrder) {
    test::StderrCapture capture;
    const std::string long_value(5000, 'x');
    log::info(log::Scope::bundle, "a ", long_value, " b ", std::string(70, 'y'), " c");
    EXPECT_EQ(capture.text(),
              "info(bundle): a " + long_value + " b " + std::string(70, 'y') + " c\n");
}

TEST(Log, ValueWithLineFeedIsNotEscaped) {
    test::StderrCapture capture;
    log::info(log::Scope::quillstead, "  [b] cached etag: ", "\"x\ny\"");
    EXPECT_EQ(capture.text(), "info(quillstead):   [b] cached etag: \"x\ny\"\n");
}

TEST(Log, UrlPasswordsAreMasked) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"https://user:secret@h.test/b.tar.gz", "https://user:***@h.test/b.tar.gz"},
        {"http://user:s:e:c@h.test:8080/", "http://user:***@h.test:8080/"},
        {"http://user:@h.test/", "http://user:***@h.test/"},
        // The last "@" of the authority ends the user information.
        {"http://u:p@ss@h.test/a@b", "http://u:***@h.test/a@b"},
        // Without a password nothing is hidden; the rest is never touched.
        {"http://user@h.test/", "http://user@h.test/"},
        {"http://h.test/path?x=a:b@c", "http://h.test/path?x=a:b@c"},
        {"http://h.test#a:b@c", "http://h.test#a:b@c"},
        {"not a url: a:b@c", "not a url: a:b@c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        test::StderrCapture capture;
        log::error(log::Scope::http, "HTTP request failed for ", log::redacted(c.url), ": ",
                   Error::ConnectionRefused);
        EXPECT_EQ(capture.text(), "error(http): HTTP request failed for " + std::string(c.shown) +
                                      ": error.ConnectionRefused\n");
        // The message kept for the status record is masked alike.
        EXPECT_EQ(log::lastErrorMessage(),
                  "HTTP request failed for " + std::string(c.shown) + ": error.ConnectionRefused");
    }
}

// Held lines come out whole and in order after the lines written in the
// meantime, also when there are more than fit in memory and the rest went
// to the spill file; the spill file leaves no name behind, and a hold that
// is never released drops its lines.
TEST(Log, HeldLinesComeOutLaterInOrder) {
    test::TempDir spill;
    const std::string spill_dir = spill.str();  // outlives every hold below
    for (const std::size_t count : {std::size_t{3}, std::size_t{5000}}) {
        SCOPED_TRACE(count);
        std::string held_text;
        test::StderrCapture capture;
        {
            log::HeldLines held(spill_dir);
            held.resume();
            for (std::size_t i = 0; i < count; ++i) {
                log::warn(log::Scope::bundle, "failed to chown f", i, " to ", std::string(40, 'u'));
                held_text += "warning(bundle): failed to chown f" + std::to_string(i) + " to " +
                             std::string(40, 'u') + "\n";
            }
            held.pause();
            log::info(log::Scope::http, "200 OK");
            EXPECT_EQ(capture.text(), "info(http): 200 OK\n");
            held.release();
            log::info(log::Scope::bundle, "after");
        }
        EXPECT_EQ(capture.text(), "info(http): 200 OK\n" + held_text + "info(bundle): after\n");
        EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
    }

    test::StderrCapture capture;
    {
        log::HeldLines held(spill_dir);
        held.resume();
        log::error(log::Scope::bundle, "tar iteration error: ", Error::ReadFailed);
    }
    log::info(log::Scope::quillstead, "next");
    EXPECT_EQ(capture.text(), "info(quillstead): next\n");
}

TEST(Log, StartupErrorHasBareName) {
    test::StderrCapture capture;
    log::startupError(Error::FileTooBig);
    EXPECT_EQ(capture.text(), "error: FileTooBig\n");
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// The JSON form of a line, with the time stamp taken out for comparison.
std::string withoutTimestamp(const std::string& line, std::string& timestamp) {
    const std::string prefix = "{\"ts\":\"";
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 26) return line;
    timestamp = line.substr(prefix.size(), 24);
    return line.substr(0, prefix.size()) + "TS" + line.substr(prefix.size() + 24);
}

TEST(Log, JsonLinesEscapeEveryValue) {
    struct Case {
        std::string_view name;
        void (*write)();
        std::string json;  // with the time stamp as TS
    };
    const Case cases[] = {
        {"a bundle line names its bundle",
         [] { log::error(log::Scope::quillstead, "[", "s\"\x01", "] fetch failed: ", "x"); },
         R"({"ts":"TS","level":"error","scope":"quillstead","bundle":"s\"\u0001","msg":"[s\"\u0001] fetch failed: x"})"
         "\n"},
        {"the summary's indented form",
         [] { log::info(log::Scope::quillstead, "  [", "b\xff", "] cached etag: ", "\"e\\\""); },
         R"({"ts":"TS","level":"info","scope":"quillstead","bundle":"b\ufffd","msg":"  [b\ufffd] cached etag: \"e\\\""})"
         "\n"},
        {"no bundle without the leading bracket",
         [] { log::warn(log::Scope::bundle, "failed to chmod ", "a\tb", ": ", Error::AccessDenied); },
         R"({"ts":"TS","level":"warning","scope":"bundle","msg":"failed to chmod a\tb: error.AccessDenied"})"
         "\n"},
        {"a URL with its password masked",
         [] {
             log::error(log::Scope::http, "HTTP request failed for ",
                        log::redacted("https://u:pw@h.test/b"), ": ", Error::ConnectionRefused);
         },
         R"({"ts":"TS","level":"error","scope":"http","msg":"HTTP request failed for https://u:***@h.test/b: error.ConnectionRefused"})"
         "\n"},
        {"numbers as text of the message",
         [] { log::info(log::Scope::config, "loaded ", 3u, " and ", log::octal(0644)); },
         R"({"ts":"TS","level":"info","scope":"config","msg":"loaded 3 and 644"})"
         "\n"},
    };
    log::setFormat(log::Format::json);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StderrCapture capture;
        c.write();
        std::string timestamp;
        EXPECT_EQ(withoutTimestamp(capture.text(), timestamp), c.json);
        EXPECT_EQ(timestamp.size(), 24u);
        EXPECT_EQ(timestamp[10], 'T');
        EXPECT_EQ(timestamp.back(), 'Z');
    }
    log::setFormat(log::Format::text);
}

TEST(Log, LastErrorMessageIsKept) {
    test::StderrCapture capture;
    log::clearLastError();
    log::info(log::Scope::quillstead, "[x] unchanged");
    EXPECT_EQ(log::lastErrorMessage(), "");
    log::error(log::Scope::http, "HTTP send failed: ", Error::BrokenPipe);
    log::error(log::Scope::quillstead, "[x] fetch failed: ", std::string(2000, 'r'));
    EXPECT_EQ(log::lastErrorMessage(), ("[x] fetch failed: " + std::string(2000, 'r')).substr(0, log::kLastErrorBytes));
    log::warn(log::Scope::bundle, "a warning does not count");
    EXPECT_TRUE(log::lastErrorMessage().starts_with("[x] fetch failed: "));
}

}  // namespace
}  // namespace qs
