// The built agent against TLS servers that try to pass off what they should
// not: a chain signed by an ordinary leaf, a redirect down to plain http, a
// raw file cut short by a forged end of the connection. Each ends the cycle
// with one fetch failure; the installed file and the stored ETag stay. And
// a password in a URL never reaches the log.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_run.hpp"
#include "support/certificates.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

struct Pki {
    Certificate root = makeCertificate({.common_name = "Agent Root", .key = KeyKind::rsa2048, .ca = true});
    Certificate server = makeCertificate({.common_name = "server", .dns_names = {"127.0.0.1"}}, &root);
    // An ordinary certificate for a domain of the attacker's own...
    Certificate evil = makeCertificate(
        {.common_name = "evil.test",
         .dns_names = {"evil.test"},
         .extensions = {{"keyUsage", "critical,digitalSignature"}, {"extendedKeyUsage", "serverAuth"}}},
        &root);
    // ...whose key signs one for the agent's server.
    Certificate forged = makeCertificate({.common_name = "server", .dns_names = {"127.0.0.1"}, .serial = 2},
                                         &evil);
};

const Pki& pki() {
    static const Pki instance;
    return instance;
}

std::string okResponse(const std::string& body, bool framed) {
    return "HTTP/1.1 200 OK\r\netag: \"new\"\r\n" +
           (framed ? "content-length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
           "\r\n" + body;
}

TEST(AgentHostileTls, EachHostileAnswerFailsTheCycleAndKeepsWhatIsInstalled) {
    if (!canUsePrivateMounts()) GTEST_SKIP() << "needs root and unshare -m";
    ScriptedServer plain({script::respond(okResponse("downgraded\n", true))});

    struct Case {
        std::string name;
        std::vector<Certificate> chain;
        std::string response;
        ServerClose close;
        std::optional<std::string> failure;  // nothing: installed
    };
    const std::vector<Case> cases = {
        {"forged chain", {pki().forged, pki().evil}, okResponse("forged\n", true), ServerClose::notify,
         "connection failed"},
        {"redirect to http",
         {pki().server},
         "HTTP/1.1 302 Found\r\nlocation: " + plain.url("/motd") + "\r\ncontent-length: 0\r\n\r\n",
         ServerClose::notify,
         "redirect from https to http refused"},
        {"until close without close_notify", {pki().server}, okResponse("cut\n", false), ServerClose::silent,
         "body read failed"},
        {"until close with close_notify", {pki().server}, okResponse("whole\n", false), ServerClose::notify,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string ca_dir = dir / "ca";
        const std::string target = dir / "motd";
        std::filesystem::create_directories(ca_dir);
        std::filesystem::create_directories(target);
        writeFile(ca_dir + "/root.pem", pki().root.pem());
        writeFile(target + "/motd", "installed before\n");
        writeFile(target + "/.etag", "\"old\"");

        TlsServerOptions options;
        options.chain = c.chain;
        options.read_until = "\r\n\r\n";
        options.response = c.response;
        options.close = c.close;
        TlsTestServer server(std::move(options));
        const std::string config = dir / "agent.conf";
        writeFile(config, "[bundle.motd]\nurl = https://127.0.0.1:" + std::to_string(server.port()) +
                              "/motd\ntarget_dir = " + target +
                              "\nformat = raw\nfilename = motd\npoll_interval = 3600\n");
        RunningProcess agent(unshareProgram(), agentWithCertificates(ca_dir, config));
        const std::string awaited = c.failure ? "fetch failed: " : "(raw)";
        ASSERT_TRUE(agent.waitForStderr(awaited, 20s)) << agent.stderrSoFar();
        agent.signal(SIGTERM);
        const ProcessResult result = agent.wait(10s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        server.join();
        if (c.failure) {
            EXPECT_NE(result.err.find("error(quillstead): [motd] fetch failed: " + *c.failure + "\n"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(readFile(target + "/motd"), "installed before\n");
            EXPECT_EQ(readFile(target + "/.etag"), "\"old\"");
        } else {
            EXPECT_EQ(readFile(target + "/motd"), "whole\n");
            EXPECT_EQ(readFile(target + "/.etag"), "\"new\"");
        }
        EXPECT_EQ(listDir(target), (std::vector<std::string>{".etag", "motd"}));
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST(AgentHostileTls, PasswordsInUrlsAreMaskedInTheLog) {
    TempDir dir;
    std::uint16_t closed_port = 0;
    {
        ScriptedServer gone(std::vector<ConnectionScript>{});
        closed_port = gone.port();
    }
    const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/b";
    const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(closed_port) + "/b";
    const std::string config = dir / "agent.conf";
    writeFile(config, "[bundle.b]\nurl = " + url + "\ntarget_dir = " + (dir / "b") +
                          "\npoll_interval = 3600\n");
    RunningProcess agent(quillsteadBinary(), {.args = {"-c", config}});
    ASSERT_TRUE(agent.waitForStderr("fetch failed", 15s)) << agent.stderrSoFar();
    agent.signal(SIGTERM);
    const ProcessResult result = agent.wait(10s);
    EXPECT_NE(result.err.find("  [b] url=" + shown + " dir="), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("error(http): HTTP request failed for " + shown + ": error.ConnectionRefused"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace qs::test
