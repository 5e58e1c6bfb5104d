// talvikctl's AMQP URLs of a fleet's central broker: what they name, a password put in
// from a file, and the password never shown.
#include "talvikctl/ctl_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CtlUrl, ParsesWhatRabbitmqReadsInAUrl) {
    using Query = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char *url;
        bool tls;
        const char *user;
        const char *password;
        bool has_password;
        const char *host;
        int port;
        const char *vhost;
        Query query;
    } cases[] = {
        {"amqp://central", false, "guest", "guest", false, "central", 5672, "/", {}},
        {"amqps://central", true, "guest", "guest", false, "central", 5671, "/", {}},
        {"amqp://board-17@central.example:5673/fleet", false, "board-17", "guest", false, "central.example", 5673, "fleet", {}},
        {"amqp://u:p%40ss%3Aw%2Frd@h/", false, "u", "p@ss:w/rd", true, "h", 5672, "", {}},
        {"amqp://u:@h/%2F", false, "u", "", true, "h", 5672, "/", {}},
        {"amqp://u:pw@[::1]:5674/v", false, "u", "pw", true, "::1", 5674, "v", {}},
        {"amqps://u@h/v?cacertfile=/etc/ca.pem&verify=verify_peer&heartbeat=10", true, "u", "guest", false, "h", 5671,
         "v", Query{{"cacertfile", "/etc/ca.pem"}, {"verify", "verify_peer"}, {"heartbeat", "10"}}},
        {"amqp://a%3Ab:c@h", false, "a:b", "c", true, "h", 5672, "/", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        CtlUrl url;
        std::string error;
        ASSERT_TRUE(ctl_url_parse(c.url, &url, &error)) << error;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.has_password, c.has_password);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.vhost, c.vhost);
        EXPECT_EQ(url.query, c.query);
    }
    CtlUrl url;
    std::string error;
    ASSERT_TRUE(ctl_url_parse("amqp://h/v?cacertfile=/ca.pem", &url, &error));
    EXPECT_EQ(ctl_url_query(url, "cacertfile"), "/ca.pem");
    EXPECT_EQ(ctl_url_query(url, "keyfile"), "");
}

TEST(CtlUrl, RefusesWhatIsNoAmqpUrlWithoutEchoingThePassword) {
    const struct {
        const char *url;
        const char *error;
    } cases[] = {
        {"http://u:secret@h/", "the URL must begin with amqp:// or amqps://"},
        {"central.example", "the URL must begin with amqp:// or amqps://"},
        {"amqp://u:secret@", "the URL names no host"},
        {"amqp://u:secret@h:0/", "the URL's port is not a number from 1 to 65535"},
        {"amqp://u:secret@h:99999/", "the URL's port is not a number from 1 to 65535"},
        {"amqp://u:secret@h:56x/", "the URL's port is not a number from 1 to 65535"},
        {"amqp://u:secret@h/a/b", "the URL's virtual host must be one path segment (\"/\" is written %2F)"},
        {"amqp://u:secret%4@h/", "the URL's password is not percent-encoded properly"},
        {"amqp://u:secret@h/%zz", "the URL's virtual host is not percent-encoded properly"},
        {"amqp://u:secret@[::1/", "the URL's host has no closing ]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        CtlUrl url;
        std::string error;
        EXPECT_FALSE(ctl_url_parse(c.url, &url, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find("secret"), std::string::npos);
        EXPECT_EQ(ctl_url_masked(c.url).find("secret"), std::string::npos);
    }
}

TEST(CtlUrl, MasksThePasswordAndPutsOneIn) {
    const struct {
        const char *url;
        const char *masked;
    } masks[] = {
        {"amqps://board-17:s3cret@central.example/fleet?verify=verify_peer",
         "amqps://board-17:****@central.example/fleet?verify=verify_peer"},
        {"amqp://board-17@central.example/fleet", "amqp://board-17@central.example/fleet"},
        {"amqp://central", "amqp://central"},
        {"amqp://u:p%40ss@h", "amqp://u:****@h"},
        {"amqp://u:secret@h/a/b", "(a URL that does not parse)"},
    };
    for (const auto &c : masks) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ctl_url_masked(c.url), c.masked);
    }
    const struct {
        const char *url;
        const char *password;
        const char *result;
    } puts[] = {
        {"amqp://board-17@central/fleet", "s3cret", "amqp://board-17:s3cret@central/fleet"},
        {"amqps://board-17:old@central:5671/fleet?verify=verify_peer", "new", "amqps://board-17:new@central:5671/fleet?verify=verify_peer"},
        {"amqp://central", "p@ss:w/rd %", "amqp://guest:p%40ss%3Aw%2Frd%20%25@central"},
    };
    for (const auto &c : puts) {
        SCOPED_TRACE(c.url);
        std::string url = ctl_url_with_password(c.url, c.password);
        EXPECT_EQ(url, c.result);
        CtlUrl parsed;
        std::string error;
        ASSERT_TRUE(ctl_url_parse(url, &parsed, &error)) << error;
        EXPECT_EQ(parsed.password, c.password);
    }
    EXPECT_EQ(ctl_url_encode("aZ09-._~ /%:@"), "aZ09-._~%20%2F%25%3A%40");
}

}  // namespace
