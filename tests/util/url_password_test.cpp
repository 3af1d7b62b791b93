#include "util/url_password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/status_records.hpp"
#include "log/log.hpp"
#include "support/stderr_capture.hpp"

namespace qs {
namespace {

// The log, status records and redactPassword (check, status) mask the
// same bytes of every URL.
TEST(UrlPassword, LogRecordsAndReportsMaskAlike) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"https://user:secret@h.test/b.tar.gz", "https://user:***@h.test/b.tar.gz"},
        {"http://user:s:e:c@h.test:8080/", "http://user:***@h.test:8080/"},
        // An empty password is masked too, so it cannot be told from another.
        {"http://u:@h/", "http://u:***@h/"},
        // The last "@" of the authority ends the user information.
        {"http://u:p@ss@h.test/a@b", "http://u:***@h.test/a@b"},
        {"gopher://g:pw@[::1/x", "gopher://g:***@[::1/x"},
        {"http://user@h.test/", "http://user@h.test/"},
        {"http://h.test/path?x=a:b@c", "http://h.test/path?x=a:b@c"},
        {"http://h.test#a:b@c", "http://h.test#a:b@c"},
        {"not a url: a:b@c", "not a url: a:b@c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redactPassword(c.url), c.shown);
        test::StderrCapture capture;
        log::info(log::Scope::http, log::redacted(c.url));
        EXPECT_EQ(capture.text(), "info(http): " + std::string(c.shown) + "\n");
        Bundle b;
        b.name = "b";
        b.url = std::string(c.url);
        b.target_dir = "/srv/b";
        const std::string record = renderStatusRecord(b, BundleStatus{}, "");
        EXPECT_NE(record.find("\"url\":\"" + std::string(c.shown) + "\""), std::string::npos) << record;
    }
}

}  // namespace
}  // namespace qs
