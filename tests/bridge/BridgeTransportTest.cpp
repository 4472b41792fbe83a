// The bridge's session and transport against a scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "DeadPort.h"
#include "EvDebug.h"
#include "FakeService.h"
#include "FusionComputeSDKCppBridge.h"
#include "TempDir.h"

using bridgetest::CFakeService;
using bridgetest::CTempCert;
using bridgetest::FastOptions;
using FusionComputeSDKCppBridge::CFusionComputeSDKCppBridge;
using FusionComputeSDKCppBridge::SBridgeOptions;
using ::testing::HasSubstr;

TEST(BridgeSession, LoginSendsHashedKeyAndReusesTheToken) {
    CFakeService svc;
    CFusionComputeSDKCppBridge bridge(FastOptions());
    ASSERT_TRUE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword)) << bridge.GetLastError();
    EXPECT_EQ(bridge.GetLastError(), "");
    ASSERT_TRUE(bridge.CheckConnection()) << bridge.GetLastError();
    ASSERT_TRUE(bridge.CheckConnection());
    EXPECT_EQ(svc.Logins(), 1);

    int version = 0;
    ASSERT_TRUE(bridge.GetManagementVersionNumber(version));
    EXPECT_EQ(version, 81);  // the highest interface version offered, v8.1

    for (const auto& r : svc.Requests()) {
        // The password itself never travels, in no header and no body.
        for (const auto& h : r.headers)
            EXPECT_EQ(h.second.find(svc.strPassword), std::string::npos);
        EXPECT_EQ(r.strBody.find(svc.strPassword), std::string::npos);
        if (r.strPath == "/service/versions") continue;
        auto accept = r.headers.find("Accept");
        ASSERT_NE(accept, r.headers.end());
        EXPECT_EQ(accept->second, "application/json;version=8.1;charset=UTF-8");
        // The login carries no token; every later call carries the login's, or the scripted
        // service would refuse it and the single login above would not have sufficed.
        if (r.strPath == "/service/session") {
            EXPECT_EQ(r.headers.count("X-Auth-Token"), 0u);
        }
    }

    // Connecting again ends the earlier session first.
    ASSERT_TRUE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword));
    EXPECT_EQ(svc.Logins(), 2);
    EXPECT_EQ(svc.Count("DELETE", "/service/session"), 1);
    EXPECT_TRUE(bridge.CheckConnection());
}

TEST(BridgeSession, ConnectFailuresGiveClearTexts) {
    CFakeService svc;
    {
        EvLogCapture log;
        CFusionComputeSDKCppBridge bridge(FastOptions());
        EXPECT_FALSE(bridge.Connect(svc.URL(), svc.strUser, "wrong-Pw#9"));
        EXPECT_THAT(bridge.GetLastError(), HasSubstr("The user name or password is incorrect."));
        // The failure is logged under the operation's name; the password never is.
        EXPECT_TRUE(log.Contains("The user name or password is incorrect.")) << log.Dump();
        EXPECT_EQ(log.Count("wrong-Pw#9"), 0u);
        for (const auto& l : log.Lines())
            if (l.bError) {
                EXPECT_EQ(l.strTag, "bool CFusionComputeSDKCppBridge::Connect()");
            }
        // Not connected: later calls fail cleanly.
        EXPECT_FALSE(bridge.CheckConnection());
        EXPECT_THAT(bridge.GetLastError(), HasSubstr("not connected"));
        int v = 0;
        EXPECT_FALSE(bridge.GetManagementVersionNumber(v));
    }
    {
        CFusionComputeSDKCppBridge bridge(FastOptions());
        EXPECT_FALSE(bridge.Connect(
            "http://127.0.0.1:" + std::to_string(fctest::DeadLoopbackPort()), "u", "p"));
        EXPECT_THAT(bridge.GetLastError(), HasSubstr("no answer from the management service"));
    }
    for (const char* bad : {"ftp://127.0.0.1", "http://127.0.0.1:99999", "http://a b", "",
                            "https://admin:Hidden-Pw@127.0.0.1"}) {
        EvLogCapture log;
        CFusionComputeSDKCppBridge bridge(FastOptions());
        EXPECT_FALSE(bridge.Connect(bad, "u", "p")) << bad;
        EXPECT_FALSE(bridge.GetLastError().empty()) << bad;
        EXPECT_EQ(bridge.GetLastError().find("Hidden-Pw"), std::string::npos);
        EXPECT_EQ(log.Count("Hidden-Pw"), 0u);
    }
    {
        CFusionComputeSDKCppBridge bridge(FastOptions());
        EXPECT_FALSE(bridge.Connect(svc.URL(), "", "p"));
    }
}

// A login answer without a token is a refusal, even with HTTP 200.
TEST(BridgeSession, BrokenAnswersAreFailuresNotCrashes) {
    struct SCase {
        const char *method, *path;
        int status;
        const char* body;
        const char* expect;
    };
    const SCase cases[] = {
        {"GET", "/service/versions", 200, "{not json", "invalid JSON"},
        {"GET", "/service/versions", 200, R"({"versions":"none"})", "no usable interface version"},
        {"GET", "/service/versions", 500, "", "HTTP 500"},
        {"GET", "/service/versions", 503, "<html>down</html>", "not JSON"},
        {"GET", "/service/sites", 200, R"({"sites":[{"name":"no uri"}]})", "no site"},
        {"GET", "/service/sites", 200, "[1,2", "invalid JSON"},
        {"GET", "/service/sites", 500, R"({"errorCode":"10000004","errorDes":"Database error."})",
         "Database error. (error 10000004)"},
        {"POST", "/service/session", 200,
         R"({"errorCode":"10100109","errorDes":"The password has expired."})",
         "The password has expired."}};
    for (const auto& c : cases) {
        CFakeService svc;
        svc.Reply(c.method, c.path, c.status, c.body);
        CFusionComputeSDKCppBridge bridge(FastOptions());
        EXPECT_FALSE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword)) << c.body;
        EXPECT_THAT(bridge.GetLastError(), HasSubstr(c.expect)) << c.body;
    }
}

TEST(BridgeSession, ExpiredSessionLogsInOnceAndRetriesOnce) {
    CFakeService svc;
    CFusionComputeSDKCppBridge bridge(FastOptions());
    ASSERT_TRUE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword));
    svc.ExpireToken();
    ASSERT_TRUE(bridge.CheckConnection()) << bridge.GetLastError();
    EXPECT_EQ(svc.Logins(), 2);
    EXPECT_EQ(svc.Count("GET", "/service/sites"), 3);  // connect, refused, repeated

    // A service that keeps refusing: one new login, one repeat, then a clear failure.
    svc.On("GET", "/service/sites", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"errorCode":"10000002","errorDes":"Session timed out."})",
                        "application/json");
    });
    EXPECT_FALSE(bridge.CheckConnection());
    EXPECT_EQ(svc.Logins(), 3);
    EXPECT_EQ(svc.Count("GET", "/service/sites"), 5);
    EXPECT_THAT(bridge.GetLastError(), HasSubstr("Session timed out. (error 10000002)"));

    // Lacking permission (10000003) is not an expired session: no new login.
    svc.Reply("GET", "/service/sites", 401,
              R"({"errorCode":"10000003","errorDes":"No permission."})");
    EXPECT_FALSE(bridge.CheckConnection());
    EXPECT_EQ(svc.Logins(), 3);
    EXPECT_THAT(bridge.GetLastError(), HasSubstr("No permission."));

    // The login itself failing after expiry reports the login's text.
    svc.Reply("GET", "/service/sites", 200, R"({"sites":[]})");
    svc.ExpireToken();
    svc.strPassword = "changed";
    EXPECT_FALSE(bridge.CheckConnection());
    EXPECT_THAT(bridge.GetLastError(), HasSubstr("login failed"));
}

TEST(BridgeSession, ConcurrentCallersShareOneNewLogin) {
    CFakeService svc;
    CFusionComputeSDKCppBridge bridge(FastOptions());
    ASSERT_TRUE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword));
    svc.ExpireToken();

    std::atomic<int> failures{0};
    std::string otherError;
    std::thread t([&] {
        for (int i = 0; i < 20; ++i)
            if (!bridge.CheckConnection()) ++failures;
        otherError = bridge.GetLastError();
    });
    for (int i = 0; i < 20; ++i)
        if (!bridge.CheckConnection()) ++failures;
    t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(otherError, "");
    // Both threads met the expired token at most once; the generation check lets only one of
    // them log in when they meet it together.
    EXPECT_LE(svc.Logins(), 3);
    EXPECT_GE(svc.Logins(), 2);
}

// The certificate is verified unless switched off, by the options or (for a bridge made
// without options) by the environment; a failed verification never reaches the login. (A CA
// file that verifies: every BridgeSim test by the options, FlowsEndToEnd by the environment.)
TEST(BridgeTLS, CertificateIsVerifiedUnlessSwitchedOff) {
    CTempCert cert;
    CFakeService svc(&cert);
    const struct {
        const char* szCAFile;  // null: no options, the environment decides
        bool bVerifyPeer;
        const char *szVariable, *szValue;
        bool bConnects;
        const char* szError;
    } cases[] = {{"", true, nullptr, nullptr, false, "certificate"},
                 {"", false, nullptr, nullptr, true, ""},
                 {"/nonexistent/ca.pem", true, nullptr, nullptr, false, "cannot be read"},
                 {nullptr, true, "FC_BRIDGE_INSECURE", "1", true, ""},
                 {nullptr, true, "FC_BRIDGE_INSECURE", "0", false, ""},
                 {nullptr, true, "FC_BRIDGE_INSECURE", "maybe", false, "FC_BRIDGE_INSECURE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        CScopedEnv env(c.szVariable ? c.szVariable : "FC_BRIDGE_UNSET", c.szValue);
        SBridgeOptions o = FastOptions();
        if (c.szCAFile) o.strCAFile = c.szCAFile;
        o.bVerifyPeer = c.bVerifyPeer;
        auto bridge = c.szCAFile ? std::make_unique<CFusionComputeSDKCppBridge>(o)
                                 : std::make_unique<CFusionComputeSDKCppBridge>();
        const int logins = svc.Logins();
        EXPECT_EQ(c.bConnects, bridge->Connect(svc.URL(), svc.strUser, svc.strPassword))
            << bridge->GetLastError();
        EXPECT_THAT(bridge->GetLastError(), HasSubstr(c.szError));
        EXPECT_EQ(svc.Logins(), logins + (c.bConnects ? 1 : 0));
    }
}

TEST(BridgeOptions, BadTimeoutsFromTheEnvironmentAreRefused) {
    CFakeService svc;
    for (const char* variable : {"FC_BRIDGE_TIMEOUT", "FC_BRIDGE_TASK_POLL_MS"})
        for (const char* bad : {"abc", "0", "-5", "10x", "99999999"}) {
            CScopedEnv setting(variable, bad);
            CFusionComputeSDKCppBridge bridge;
            EXPECT_FALSE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword)) << bad;
            EXPECT_THAT(bridge.GetLastError(), HasSubstr(variable));
        }
}

TEST(BridgeTimeout, StalledServiceTimesOut) {
    CFakeService svc;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    svc.On("GET", "/service/sites", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return release; });
        res.set_content(R"({"sites":[]})", "application/json");
    });
    SBridgeOptions o = FastOptions();
    o.nTimeoutSecs = 1;
    o.nConnectTimeoutSecs = 1;
    CFusionComputeSDKCppBridge bridge(o);
    EXPECT_FALSE(bridge.Connect(svc.URL(), svc.strUser, svc.strPassword));
    EXPECT_THAT(bridge.GetLastError(), HasSubstr("imeout"));
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
}
