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

// Where Debian keeps the CAs a TLS connection trusts unless the URL names its own.
inline constexpr const char *kCtlSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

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
// not such a URL. Refused as well, since RabbitMQ would read them otherwise: an "@" or a
// "#" that is not percent-encoded (a shovel splits the user's part off at the first "@"),
// and a verify option other than verify_peer or verify_none.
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

// True when the URL's host is this machine: "localhost", 127.0.0.0/8 or ::1.
bool ctl_url_is_loopback(const CtlUrl &url);

// The URL as a shovel is to be given it: an amqps URL checks the peer unless it says
// verify=verify_none in so many words, so what it leaves out is added: verify=verify_peer,
// cacertfile= the system's CAs (kCtlSystemCaFile, which talvikctl's own connection uses
// as well), and server_name_indication= its host when that is a name (not an address).
// An amqp URL, one with verify=verify_none, and one that does not parse come back as
// they are.
std::string ctl_url_for_shovel(const std::string &url);

// `text` (a message of the broker or of rabbitmqctl) with the password of every AMQP URL
// in it shown as "****".
std::string ctl_url_redacted(const std::string &text);

// Why a link to `url` would not be checked, or "" when it would: TLS told not to verify
// the peer's certificate (verify=verify_none), or no TLS at all to another machine. Either
// way whoever is on the path reads the password and can speak for the peer. Never holds
// the password.
std::string ctl_url_unchecked_warning(const std::string &url);
