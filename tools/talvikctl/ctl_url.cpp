// AMQP URLs of a fleet's central broker: parsing, putting a password in, masking it.
#include "ctl_url.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// The parts of a URL as they stand in the text (still percent-encoded).
struct UrlParts {
    std::string scheme;    // "amqp" or "amqps"
    std::string userinfo;  // before "@", or "" without one
    bool has_userinfo = false;
    std::string hostport;
    std::string path;      // from "/" on, or "" without one
    bool has_query = false;
    std::string query;     // after "?"
};

bool split(const std::string &url, UrlParts *parts) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return false;
    parts->scheme = url.substr(0, scheme_end);
    if (parts->scheme != "amqp" && parts->scheme != "amqps") return false;
    std::string rest = url.substr(scheme_end + 3);
    // The query goes first: a "/" or "@" in it, as in cacertfile=/etc/ca.crt, would otherwise be
    // taken for the path or the end of the user's part.
    size_t query_at = rest.find('?');
    if (query_at != std::string::npos) {
        parts->has_query = true;
        parts->query = rest.substr(query_at + 1);
        rest.resize(query_at);
    }
    size_t path_at = rest.find('/');
    if (path_at != std::string::npos) {
        parts->path = rest.substr(path_at);
        rest.resize(path_at);
    }
    // The last "@", so that an earlier one stays in userinfo, where ctl_url_parse finds and
    // refuses it.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        parts->has_userinfo = true;
        parts->userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    parts->hostport = rest;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes percent-encoding; a "+" stays a "+". On false, *out holds what was decoded up to the bad
// escape, so callers must drop it.
bool decode(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" has size 2 and fails at i = 0 (2 >= 2), "%40" has size 3
        // and goes on.
        if (i + 2 >= text.size()) return false;
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // "%2F" gives 2 * 16 + 15 = 47, the "/".
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// A query value as RabbitMQ's URI parser reads it back: percent-encoded but for the
// characters of a file path.
std::string encode_query_value(const std::string &text) {
    std::string out;
    for (char c : text) {
        std::string one(1, c);
        // An "&" in the value becomes "%26", so it cannot start another parameter; "/etc/my
        // ca.crt" becomes "/etc/my%20ca.crt".
        out += c == '/' || c == ':' ? one : ctl_url_encode(one);
    }
    return out;
}

// Judges the text alone, without a name lookup. An IPv6 address must come without its brackets, as
// CtlUrl::host holds it. The 16 bytes fit either family.
bool is_address(const std::string &host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The inverse of split: parts that were not changed come back as the same text, because nothing is
// decoded or encoded on the way.
std::string join(const UrlParts &parts) {
    std::string url = parts.scheme + "://";
    if (parts.has_userinfo) url += parts.userinfo + "@";
    url += parts.hostport + parts.path;
    if (parts.has_query) url += "?" + parts.query;
    return url;
}

}  // namespace

std::string ctl_url_encode(const std::string &text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 127 gives table indexes from 0 to 15 and not negative ones:
    // the UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Fills a local result and copies it to *out at the very end, so a refused URL leaves *out as it
// was. *error is written only on failure.
bool ctl_url_parse(const std::string &url, CtlUrl *out, std::string *error) {
    UrlParts parts;
    if (!split(url, &parts)) {
        *error = "the URL must begin with amqp:// or amqps://";
        return false;
    }
    // RabbitMQ's URI parser (the shovels') splits the user's part from the host at the
    // first "@" and ends the URL at a "#", where a reader of the text may see the last "@"
    // and a "#" in a password: such a URL would pass talvikctl's own connection and leave
    // the shovels with another host or password. Both must be percent-encoded.
    if (parts.userinfo.find('@') != std::string::npos) {
        *error = "the URL has an @ in its user name or password: write it as %40";
        return false;
    }
    if (url.find('#') != std::string::npos) {
        *error = "the URL has a #: write it as %23";
        return false;
    }
    CtlUrl result;
    result.tls = parts.scheme == "amqps";
    result.port = result.tls ? 5671 : 5672;
    if (parts.has_userinfo) {
        size_t colon = parts.userinfo.find(':');
        // Without a colon this takes the whole part. With several, the first one counts: "bob:a:b"
        // is the user "bob" with the password "a:b".
        std::string user = parts.userinfo.substr(0, colon);
        if (!decode(user, &result.user)) {
            *error = "the URL's user name is not percent-encoded properly";
            return false;
        }
        if (colon != std::string::npos) {
            // "bob:@mq" gives an empty password, while "bob@mq" leaves this false and the password
            // at its default "guest".
            result.has_password = true;
            if (!decode(parts.userinfo.substr(colon + 1), &result.password)) {
                *error = "the URL's password is not percent-encoded properly";
                return false;
            }
        }
    }
    std::string host = parts.hostport;
    size_t port_colon = host.rfind(':');
    if (!host.empty() && host[0] == '[') {  // [IPv6]:port
        size_t close = host.find(']');
        if (close == std::string::npos) {
            *error = "the URL's host has no closing ]";
            return false;
        }
        // Searching from the bracket on skips the address's own colons: in "[::1]:5671" the
        // bracket is at 4 and the port's colon at 5, which leaves the host "::1".
        port_colon = host.find(':', close);
        result.host = host.substr(1, close - 1);
    } else {
        result.host = host.substr(0, port_colon);
    }
    if (port_colon != std::string::npos) {
        std::string port = host.substr(port_colon + 1);
        char *end = nullptr;
        long value = strtol(port.c_str(), &end, 10);
        // "mq:" is refused for its empty port. A number too large for long needs no errno check,
        // since strtol then returns a limit outside the range.
        if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
            *error = "the URL's port is not a number from 1 to 65535";
            return false;
        }
        result.port = static_cast<int>(value);
    }
    if (result.host.empty()) {
        *error = "the URL names no host";
        return false;
    }
    if (!parts.path.empty()) {
        // Looks at the encoded text, before decoding, so "/%2F" passes as the virtual host "/"
        // while "/a/b" is refused.
        if (parts.path.find('/', 1) != std::string::npos) {
            *error = "the URL's virtual host must be one path segment (\"/\" is written %2F)";
            return false;
        }
        if (!decode(parts.path.substr(1), &result.vhost)) {
            *error = "the URL's virtual host is not percent-encoded properly";
            return false;
        }
    }
    size_t start = 0;
    // start may equal the size: after the "&" that ends "a=1&" it is 4, substr gives an empty
    // item, and the loop ends. Items are cut before they are decoded, so a "%26" stays part of its
    // value.
    while (parts.has_query && start <= parts.query.size()) {
        size_t amp = parts.query.find('&', start);
        std::string item = parts.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty()) {
            size_t equals = item.find('=');
            std::string name, value;
            if (!decode(item.substr(0, equals), &name) ||
                !decode(equals == std::string::npos ? "" : item.substr(equals + 1), &value)) {
                *error = "the URL's query is not percent-encoded properly";
                return false;
            }
            result.query.emplace_back(name, value);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::string verify = ctl_url_query(result, "verify");
    if (!verify.empty() && verify != "verify_peer" && verify != "verify_none") {
        *error = "the URL's verify must be verify_peer or verify_none";
        return false;
    }
    *out = result;
    return true;
}

// The first of several parameters with the same name wins. A parameter with an empty value looks
// the same as an absent one.
std::string ctl_url_query(const CtlUrl &url, const std::string &name) {
    for (const auto &[key, value] : url.query)
        if (key == name) return value;
    return "";
}

std::string ctl_url_with_password(const std::string &url, const std::string &password) {
    UrlParts parts;
    if (!split(url, &parts)) return url;
    // No user in the URL is the user "guest", and stays so with a password.
    std::string user = parts.has_userinfo ? parts.userinfo.substr(0, parts.userinfo.find(':')) : "guest";
    parts.has_userinfo = true;
    parts.userinfo = user + ":" + ctl_url_encode(password);
    return join(parts);
}

std::string ctl_url_masked(const std::string &url) {
    CtlUrl parsed;
    std::string error;
    UrlParts parts;
    if (!ctl_url_parse(url, &parsed, &error) || !split(url, &parts)) return "(a URL that does not parse)";
    size_t colon = parts.userinfo.find(':');
    // The mask has a fixed length, so it does not tell the password's length, nor that it is
    // empty.
    if (colon != std::string::npos) parts.userinfo = parts.userinfo.substr(0, colon) + ":****";
    return join(parts);
}

bool ctl_url_is_loopback(const CtlUrl &url) {
    unsigned char address[16];
    if (url.host == "localhost") return true;
    if (inet_pton(AF_INET, url.host.c_str(), address) == 1) return address[0] == 127;
    return url.host == "::1";
}

std::string ctl_url_for_shovel(const std::string &url) {
    CtlUrl parsed;
    std::string error;
    UrlParts parts;
    if (!ctl_url_parse(url, &parsed, &error) || !split(url, &parts) || !parsed.tls) return url;
    if (ctl_url_query(parsed, "verify") == "verify_none") return url;
    auto add = [&](const char *name, const std::string &value) {
        for (const auto &item : parsed.query)
            if (item.first == name) return;
        // After a bare "?" the first parameter needs no "&" before it.
        if (parts.has_query && !parts.query.empty()) parts.query += "&";
        parts.has_query = true;
        parts.query += std::string(name) + "=" + encode_query_value(value);
    };
    add("verify", "verify_peer");
    add("cacertfile", kCtlSystemCaFile);
    // TLS names a host, never an address, in the server name; the Erlang client then checks
    // the certificate against the address it connected to.
    if (!is_address(parsed.host)) add("server_name_indication", parsed.host);
    return join(parts);
}

std::string ctl_url_redacted(const std::string &text) {
    std::string out = text;
    for (const char *scheme : {"amqp://", "amqps://"}) {
        // Each replacement lies behind `at`, so the search can go on from at + 1 although the
        // text's length changed; the other positions are computed anew each round.
        for (size_t at = out.find(scheme); at != std::string::npos; at = out.find(scheme, at + 1)) {
            size_t start = at + strlen(scheme);
            size_t end = out.find_first_of("/?#\"' \t\r\n,}]>)", start);
            if (end == std::string::npos) end = out.size();
            size_t last_at = out.rfind('@', end);
            if (last_at == std::string::npos || last_at < start) continue;
            size_t colon = out.find(':', start);
            if (colon == std::string::npos || colon > last_at) continue;
            out.replace(colon + 1, last_at - colon - 1, "****");
        }
    }
    return out;
}

std::string ctl_url_unchecked_warning(const std::string &url) {
    CtlUrl parsed;
    std::string error;
    if (!ctl_url_parse(url, &parsed, &error)) return "";
    if (parsed.tls && ctl_url_query(parsed, "verify") == "verify_none")
        return ctl_url_masked(url) +
               " says verify=verify_none: the central broker's certificate is not checked, so whoever is on the path "
               "can read this board's central password and send it commands";
    // Plain amqp to this machine gives no warning, since it does not cross the network.
    if (!parsed.tls && !ctl_url_is_loopback(parsed))
        return ctl_url_masked(url) +
               " is plain amqp to another machine: this board's central password, its messages and its commands "
               "cross the network unencrypted and unchecked; use amqps";
    return "";
}
