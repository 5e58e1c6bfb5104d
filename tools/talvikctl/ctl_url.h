// AMQP URLs of a fleet's central broker, as RabbitMQ reads them (its shovels too):
//   amqp[s]://[USER[:PASSWORD]@]HOST[:PORT][/VHOST][?QUERY]
// USER, PASSWORD and VHOST percent-encoded; no path means the virtual host "/", an empty
// one ("amqp://host/") the virtual host ""; PORT 5672 (amqps: 5671); no user "guest". The
// query holds the shovel's TLS options (cacertfile, certfile, keyfile, verify,
// server_name_indication), which talvikctl's own connection follows as well.
//
// A URL may carry a password: it is never printed (ctl_url_masked), and one from a file
// (ctl_url_with_password) keeps it off the command line. Pure functions.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct CtlUrl {
    bool tls = false;        // amqps
    std::string user = "guest";
    std::string password = "guest";
    bool has_password = false;  // the URL gave one
    std::string host;
    int port = 5672;
    std::string vhost = "/";
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

// Parses `url`. false, with a reason in *error that never holds the password, when it is
// not such a URL.
bool ctl_url_parse(const std::string &url, CtlUrl *out, std::string *error);

// The value of query parameter `name`, or "" when it is absent.
std::string ctl_url_query(const CtlUrl &url, const std::string &name);

// `url` with `password` (percent-encoded) as its password, replacing one it holds (a URL
// without a user gets the user "guest", which it meant). `url` must parse.
std::string ctl_url_with_password(const std::string &url, const std::string &password);

// `url` with its password, if it has one, shown as "****". Text that does not parse as a
// URL is shown as "(a URL that does not parse)", since it may hold a password anywhere.
std::string ctl_url_masked(const std::string &url);

// Percent-encodes everything but letters, digits and "-._~".
std::string ctl_url_encode(const std::string &text);
