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
        // A shovel splits at the first "@" and ends the URL at "#": this one would be the
        // host "ret@h" or the password "sec" there.
        {"amqp://u:sec@ret@h/fleet", "the URL has an @ in its user name or password: write it as %40"},
        {"amqp://u@x:secret@h/fleet", "the URL has an @ in its user name or password: write it as %40"},
        {"amqp://u:sec#ret@h/fleet", "the URL has a #: write it as %23"},
        {"amqps://u:secret@h/fleet?verify=verify_host", "the URL's verify must be verify_peer or verify_none"},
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

// A shovel's amqps URL checks the peer unless it says verify=verify_none: what it leaves
// out is added, what it says is kept.
TEST(CtlUrl, ShovelUrlsCheckThePeerUnlessTheySayOtherwise) {
    const std::string system_cas = std::string("cacertfile=") + kCtlSystemCaFile;
    const struct {
        std::string url;
        std::string shovel;
    } cases[] = {
        {"amqps://b:pw@central.example/fleet",
         "amqps://b:pw@central.example/fleet?verify=verify_peer&" + system_cas +
             "&server_name_indication=central.example"},
        {"amqps://b@central.example:5671/fleet?cacertfile=/etc/talvik/ca%20x.pem",
         "amqps://b@central.example:5671/fleet?cacertfile=/etc/talvik/ca%20x.pem&verify=verify_peer"
         "&server_name_indication=central.example"},
        {"amqps://b@central.example/fleet?verify=verify_peer&server_name_indication=fleet.example&cacertfile=/ca.pem",
         "amqps://b@central.example/fleet?verify=verify_peer&server_name_indication=fleet.example&cacertfile=/ca.pem"},
        // An address is never a server name; the certificate is checked against it.
        {"amqps://b@10.1.2.3/fleet", "amqps://b@10.1.2.3/fleet?verify=verify_peer&" + system_cas},
        {"amqps://b@[fd00::1]:5671/fleet?", "amqps://b@[fd00::1]:5671/fleet?verify=verify_peer&" + system_cas},
        // Written in so many words: kept as it is.
        {"amqps://b@central.example/fleet?verify=verify_none", "amqps://b@central.example/fleet?verify=verify_none"},
        {"amqp://b@central.example/fleet", "amqp://b@central.example/fleet"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ctl_url_for_shovel(c.url), c.shovel);
        CtlUrl parsed;
        std::string error;
        EXPECT_TRUE(ctl_url_parse(ctl_url_for_shovel(c.url), &parsed, &error)) << error;
    }
}

TEST(CtlUrl, LoopbackHostsAreThisMachineOnly) {
    const struct {
        const char *url;
        bool loopback;
    } cases[] = {
        {"amqp://localhost/fleet", true},   {"amqp://127.0.0.1:5673/fleet", true},
        {"amqp://127.8.9.10/", true},       {"amqp://[::1]:5672/", true},
        {"amqp://central.example/", false}, {"amqp://10.0.0.1/", false},
        {"amqp://localhost.example/", false}, {"amqp://[fd00::1]/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        CtlUrl url;
        std::string error;
        ASSERT_TRUE(ctl_url_parse(c.url, &url, &error)) << error;
        EXPECT_EQ(ctl_url_is_loopback(url), c.loopback);
    }
}

// A link that nobody checks is said to be one, without the password.
TEST(CtlUrl, UncheckedLinksAreNamed) {
    const struct {
        const char *url;
        const char *warning;
    } cases[] = {
        {"amqps://b:secret@central.example/fleet?verify=verify_none",
         "amqps://b:****@central.example/fleet?verify=verify_none says verify=verify_none: the central broker's "
         "certificate is not checked, so whoever is on the path can read this board's central password and send it "
         "commands"},
        {"amqp://b:secret@central.example/fleet",
         "amqp://b:****@central.example/fleet is plain amqp to another machine: this board's central password, its "
         "messages and its commands cross the network unencrypted and unchecked; use amqps"},
        {"amqps://b:secret@central.example/fleet", ""},
        {"amqps://b:secret@central.example/fleet?verify=verify_peer", ""},
        {"amqp://b:secret@127.0.0.1:5673/fleet", ""},
        {"amqps://b:secret@127.0.0.1/fleet?verify=verify_none",
         "amqps://b:****@127.0.0.1/fleet?verify=verify_none says verify=verify_none: the central broker's certificate "
         "is not checked, so whoever is on the path can read this board's central password and send it commands"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ctl_url_unchecked_warning(c.url), c.warning);
    }
}

// The broker's own messages repeat a URL it refused, password and all.
TEST(CtlUrl, PasswordsInAMessageAreBlottedOut) {
    const struct {
        const char *text;
        const char *redacted;
    } cases[] = {
        {"Validation failed\n\n\"amqp://u:S3cretPw@h:99999/v?verify=bogus\" not a valid URI: {{port_out_of_range,99999},"
         "\"amqp://u:S3cretPw@h:99999/v?verify=bogus\"}",
         "Validation failed\n\n\"amqp://u:****@h:99999/v?verify=bogus\" not a valid URI: {{port_out_of_range,99999},"
         "\"amqp://u:****@h:99999/v?verify=bogus\"}"},
        {"[amqps://a:b%40c@n1/f, amqp://a:x@n2]", "[amqps://a:****@n1/f, amqp://a:****@n2]"},
        {"no password: amqp://u@h:5672/v amqp://h:5672", "no password: amqp://u@h:5672/v amqp://h:5672"},
        {"amqp://u:p@h", "amqp://u:****@h"},
        {"nothing here", "nothing here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ctl_url_redacted(c.text), c.redacted);
    }
}

}  // namespace
