// fleet_load: how many boards one central RabbitMQ node carries (docs/fleet.md).
//
// Plays N boards against a private central node started for the run (never the shared
// broker), for N rising until the node saturates, and measures for each N the central
// node's CPU and memory and the delivery latency from the moment a board made a message
// to the moment the central consumer has it.
//
// Each board sends what a linked board's uplink carries: a status report every 0.5 s
// (about 4 kB; a share of the boards, --big-share, have 256 faults and send 77 kB) and now
// and then a burst of fault notifications (--burst of about 600 bytes every --burst-every
// seconds, at a random moment). Two paths:
//   direct  each board is one AMQP connection that publishes as a board's uplink shovel
//           does: persistent, to the central topic exchange "talvik.fleet" with routing
//           key "<board>.agent_data" or "<board>.agent_fault" and the header "board", in
//           confirm mode with at most 256 unconfirmed (the shovel's prefetch window). This
//           is the load the central node sees from N linked boards, without N board
//           brokers on this machine.
//   shovel  the whole uplink path of talvikctl's link: a second node plays the boards'
//           brokers (one durable lazy uplink queue and one dynamic shovel per board,
//           acknowledging on confirm), the boards publish into it with confirms as the
//           agent does, and the shovels carry the copies to the central node. Costs the
//           CPU of a second broker on the same machine, so it is run for small N.
// The central side is what an installation's back end would consume: one durable queue of
// every report ("*.agent_data") and one of every notification ("*.agent_fault"), each read
// by one consumer with acknowledgements.
//
// Every message carries its board, stream, sequence number and the time it was made; the
// consumers check that nothing is lost or out of order per board and stream.
//
// Beyond one node: --report-every S sends a board's report every S seconds (a linked board
// that copies only every Nth report); --shards N spreads the central queues over N queues
// each through the consistent-hash exchange (plugin rabbitmq_consistent_hash_exchange;
// each board always in the same queue, so its order holds); --nodes 3 makes the central
// broker a cluster of three nodes (boards and consumers spread over them; lean nodes, one
// scheduler each), with --queue-type quorum (reports and notifications in quorum queues)
// or stream (reports in a stream, notifications in a quorum queue); --kill-at S (shovel
// path, a cluster) kills one central node S seconds into each step's measurement, the
// shovels carrying on through the others.
//
// Usage: fleet_load [--path direct|shovel] [--boards 50,100,...] [--seconds S] [--warmup S]
//                   [--big-share F] [--burst N] [--burst-every S] [--stop-p99-ms MS]
//                   [--report-every S] [--shards N] [--nodes 1|3] [--queue-type classic|quorum|stream]
//                   [--kill-at S]
// Prints one line per step and a Markdown table at the end. Loopback only; bounded in time
// by the steps given (each takes warm-up + measurement + a drain of at most 30 s).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rabbit_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kExchange = "talvik.fleet";
constexpr const char *kReportsQueue = "fleet.reports";
constexpr const char *kFaultsQueue = "fleet.faults";
constexpr const char *kUplinkExchange = "talvik.uplink";
constexpr int kWindow = 256;            // unconfirmed publications per board (shovel prefetch)
constexpr size_t kReportBytes = 4 * 1024;
constexpr size_t kBigReportBytes = 77 * 1024;
constexpr size_t kFaultBytes = 600;
constexpr int kWorkers = 4;             // threads that play the boards
constexpr int kDrainSeconds = 30;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// --- Options ----------------------------------------------------------------------------

struct Options {
    std::string path = "direct";
    std::vector<int> boards = {25, 50, 100, 200, 400, 800, 1200};
    int seconds = 20;
    int warmup = 5;
    double big_share = 0.1;
    int burst = 20;
    int burst_every = 30;
    double stop_p99_ms = 2000;
    double report_every = 0.5;           // seconds between a board's reports
    int shards = 1;                      // central queues of each kind
    int nodes = 1;                       // central nodes (a cluster when more than one)
    std::string queue_type = "classic";  // of the central queues: classic, quorum, stream (reports)
    int kill_at = 0;                     // seconds into a step's measurement; 0: no node is killed
};

bool parse_options(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (arg == "--path" && (value == "direct" || value == "shovel")) {
            options->path = value;
        } else if (arg == "--boards") {
            options->boards.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) options->boards.push_back(atoi(item.c_str()));
        } else if (arg == "--seconds") {
            options->seconds = atoi(value.c_str());
        } else if (arg == "--warmup") {
            options->warmup = atoi(value.c_str());
        } else if (arg == "--big-share") {
            options->big_share = atof(value.c_str());
        } else if (arg == "--burst") {
            options->burst = atoi(value.c_str());
        } else if (arg == "--burst-every") {
            options->burst_every = atoi(value.c_str());
        } else if (arg == "--stop-p99-ms") {
            options->stop_p99_ms = atof(value.c_str());
        } else if (arg == "--report-every") {
            options->report_every = atof(value.c_str());
        } else if (arg == "--shards") {
            options->shards = atoi(value.c_str());
        } else if (arg == "--nodes") {
            options->nodes = atoi(value.c_str());
        } else if (arg == "--queue-type" && (value == "classic" || value == "quorum" || value == "stream")) {
            options->queue_type = value;
        } else if (arg == "--kill-at") {
            options->kill_at = atoi(value.c_str());
        } else {
            return false;
        }
    }
    for (int n : options->boards)
        if (n < 1 || n > 5000) return false;
    if (options->kill_at > 0 && (options->nodes < 2 || options->path != "shovel" || options->kill_at >= options->seconds))
        return false;
    return options->seconds > 0 && options->warmup >= 0 && options->burst >= 0 && options->burst_every > 0 &&
           options->report_every >= 0.05 && options->shards >= 1 && options->shards <= 64 && options->nodes >= 1 &&
           options->nodes <= 5;
}

// --- AMQP helpers -----------------------------------------------------------------------

amqp_connection_state_t connect_to(int port, const char *vhost = "/") {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn);
    if (!socket || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
        amqp_destroy_connection(conn);
        return nullptr;
    }
    amqp_rpc_reply_t reply = amqp_login(conn, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(conn);
        return nullptr;
    }
    amqp_channel_open(conn, 1);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(conn);
        return nullptr;
    }
    // A write that cannot finish (a broker that blocks us for good) fails instead of hanging.
    timeval send_timeout{10, 0};
    setsockopt(amqp_get_sockfd(conn), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    return conn;
}

void close_connection(amqp_connection_state_t conn) {
    if (!conn) return;
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

bool rpc_ok(amqp_connection_state_t conn) { return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL; }

// --- The central side's consumers --------------------------------------------------------

// What one consumer saw: latencies of the messages made in the measurement window, and per
// board and stream the sequence numbers (for loss, duplicates and order).
struct Tally {
    std::mutex lock;
    std::vector<float> latencies_ms;
    std::map<std::pair<int, char>, int64_t> highest;  // (board, stream) -> highest seq seen
    std::map<std::pair<int, char>, int64_t> count;    // first receptions
    std::map<std::pair<int, char>, std::set<int64_t>> seen;  // every seq received
    uint64_t received = 0, duplicates = 0, out_of_order = 0, bytes = 0;
};

struct Window {
    std::atomic<int64_t> start_ns{0}, end_ns{0};
};

// Body: "<board> <stream> <seq> <made_ns>\n" and padding.
std::string make_body(int board, char stream, int64_t seq, int64_t made_ns, size_t size) {
    char head[96];
    int n = snprintf(head, sizeof head, "%d %c %" PRId64 " %" PRId64 "\n", board, stream, seq, made_ns);
    std::string body(head, static_cast<size_t>(n));
    if (body.size() < size) body.append(size - body.size(), 'x');
    return body;
}

void consume(int port, std::string queue, Tally *tally, Window *window, std::atomic<bool> *stop) {
    amqp_connection_state_t conn = connect_to(port);
    if (!conn) {
        fprintf(stderr, "fleet_load: consumer cannot connect\n");
        return;
    }
    amqp_basic_qos(conn, 1, 0, 2000, 0);
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!rpc_ok(conn)) {
        fprintf(stderr, "fleet_load: cannot consume %s\n", queue.c_str());
        close_connection(conn);
        return;
    }
    uint64_t unacked = 0, last_tag = 0;
    while (!stop->load()) {
        amqp_envelope_t envelope;
        timeval wait{0, 100000};
        amqp_maybe_release_buffers(conn);
        amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &wait, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            if (unacked) {
                amqp_basic_ack(conn, 1, last_tag, 1);
                unacked = 0;
            }
            if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
            fprintf(stderr, "fleet_load: consumer of %s lost its connection\n", queue.c_str());
            break;
        }
        int64_t arrived = now_ns();
        int board = 0;
        char stream = '?';
        int64_t seq = 0, made = 0;
        std::string head(static_cast<const char *>(envelope.message.body.bytes),
                         std::min<size_t>(envelope.message.body.len, 96));
        sscanf(head.c_str(), "%d %c %" SCNd64 " %" SCNd64, &board, &stream, &seq, &made);
        {
            std::lock_guard<std::mutex> guard(tally->lock);
            tally->received++;
            tally->bytes += envelope.message.body.len;
            auto key = std::make_pair(board, stream);
            // A gap counts as one out of order; the late message that fills it is then a
            // first reception like any other, and only a message seen before is a duplicate.
            if (tally->seen[key].insert(seq).second) {
                auto highest = tally->highest.find(key);
                if (highest == tally->highest.end() || seq > highest->second) {
                    if (highest != tally->highest.end() && seq != highest->second + 1) tally->out_of_order++;
                    tally->highest[key] = seq;
                }
                tally->count[key]++;
            } else {
                tally->duplicates++;
            }
            if (made >= window->start_ns.load() && made < window->end_ns.load())
                tally->latencies_ms.push_back(static_cast<float>((arrived - made) / 1e6));
        }
        last_tag = envelope.delivery_tag;
        amqp_destroy_envelope(&envelope);
        if (++unacked >= 100) {
            amqp_basic_ack(conn, 1, last_tag, 1);
            unacked = 0;
        }
    }
    close_connection(conn);
}

// --- The boards ---------------------------------------------------------------------------

struct Board {
    int id = 0;
    amqp_connection_state_t conn = nullptr;
    std::string exchange;
    size_t report_bytes = kReportBytes;
    int64_t report_period_ns = 500'000'000;
    int64_t next_report_ns = 0;
    int64_t report_seq = 0;
    int64_t next_burst_ns = 0;
    int burst_left = 0;
    int64_t burst_made_ns = 0;
    int64_t fault_seq = 0;
    uint64_t next_tag = 1;
    std::deque<bool> pending;  // confirm flags of tags first_tag.. in order
    uint64_t first_tag = 1;
    bool failed = false;
};

struct Generated {
    std::atomic<uint64_t> reports{0}, faults{0}, bytes{0}, nacks{0}, failed_boards{0};
};

void on_confirm(Board &board, uint64_t tag, bool multiple) {
    if (tag < board.first_tag) return;
    size_t index = static_cast<size_t>(tag - board.first_tag);
    if (multiple) {
        for (size_t i = 0; i <= index && i < board.pending.size(); i++) board.pending[i] = true;
    } else if (index < board.pending.size()) {
        board.pending[index] = true;
    }
    while (!board.pending.empty() && board.pending.front()) {
        board.pending.pop_front();
        board.first_tag++;
    }
}

void read_confirms(Board &board, Generated *generated) {
    for (int i = 0; i < 1000; i++) {
        amqp_frame_t frame;
        timeval none{0, 0};
        int status = amqp_simple_wait_frame_noblock(board.conn, &frame, &none);
        if (status == AMQP_STATUS_TIMEOUT) return;
        if (status != AMQP_STATUS_OK) {
            board.failed = true;
            return;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
            auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
            on_confirm(board, ack->delivery_tag, ack->multiple);
        } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
            auto *nack = static_cast<amqp_basic_nack_t *>(frame.payload.method.decoded);
            generated->nacks.fetch_add(1);
            on_confirm(board, nack->delivery_tag, nack->multiple);
        }
    }
}

bool publish(Board &board, const char *stream_name, char stream, int64_t seq, int64_t made, size_t size,
             Generated *generated) {
    std::string body = make_body(board.id, stream, seq, made, size);
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "b" + ... at -O3.
    std::string board_name = "b";
    board_name += std::to_string(board.id);
    std::string key = board_name;
    key += '.';
    key += stream_name;
    amqp_table_entry_t header;
    header.key = amqp_cstring_bytes("board");
    header.value.kind = AMQP_FIELD_KIND_UTF8;
    header.value.value.bytes = amqp_cstring_bytes(board_name.c_str());
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2;
    properties.headers = amqp_table_t{1, &header};
    amqp_bytes_t bytes{body.size(), body.data()};
    if (amqp_basic_publish(board.conn, 1, amqp_cstring_bytes(board.exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                           0, 0, &properties, bytes) != AMQP_STATUS_OK) {
        board.failed = true;
        return false;
    }
    board.pending.push_back(false);
    board.next_tag++;
    generated->bytes.fetch_add(body.size());
    return true;
}

// One round over a worker's boards: bursts that are due are armed, then due reports and
// bursts go out while each board's confirm window has room. A message is stamped with the
// time it was due, so being held back by a full window shows as latency. The time of the
// next round: when the next message is due, or soon while confirms are awaited.
int64_t play_round(std::vector<Board> &boards, const Options &options, Generated *generated) {
    constexpr int64_t kConfirmPollNs = 2'000'000, kLongestSleepNs = 20'000'000;
    int64_t now = now_ns();
    int64_t next = now + kLongestSleepNs;
    for (Board &board : boards) {
        if (board.failed) continue;
        if (board.next_burst_ns <= now) {
            board.burst_made_ns = board.next_burst_ns;
            board.burst_left += options.burst;
            board.next_burst_ns += int64_t{options.burst_every} * 1'000'000'000;
        }
        // Nothing unconfirmed, nothing to read: thousands of idle boards cost no system call.
        if (!board.pending.empty()) read_confirms(board, generated);
        while (!board.failed && board.next_report_ns <= now && board.pending.size() < kWindow) {
            if (!publish(board, "agent_data", 'r', board.report_seq, board.next_report_ns, board.report_bytes,
                         generated))
                break;
            board.report_seq++;
            board.next_report_ns += board.report_period_ns;
            generated->reports.fetch_add(1);
        }
        while (!board.failed && board.burst_left > 0 && board.pending.size() < kWindow) {
            if (!publish(board, "agent_fault", 'f', board.fault_seq, board.burst_made_ns, kFaultBytes, generated))
                break;
            board.fault_seq++;
            board.burst_left--;
            generated->faults.fetch_add(1);
        }
        if (board.failed) {
            generated->failed_boards.fetch_add(1);
            continue;
        }
        next = std::min({next, board.next_report_ns, board.next_burst_ns});
        if (!board.pending.empty() || board.burst_left > 0) next = std::min(next, now + kConfirmPollNs);
    }
    return next;
}

// --- Process figures ---------------------------------------------------------------------

// CPU time of process pid so far, in seconds (all its threads).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of process pid, MiB.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return 0;
}

double percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double load_average() {
    double load = 0;
    FILE *file = fopen("/proc/loadavg", "r");
    if (file) {
        if (fscanf(file, "%lf", &load) != 1) load = 0;
        fclose(file);
    }
    return load;
}

// --- The central side --------------------------------------------------------------------

// The central broker: one node, or a cluster of options.nodes lean nodes that share the
// first one's cookie and join it. "" or what failed.
std::string start_central(const Options &options, std::vector<std::unique_ptr<RabbitNode>> *nodes) {
    std::vector<std::string> plugins;
    if (options.shards > 1) plugins.push_back("rabbitmq_consistent_hash_exchange");
    for (int i = 0; i < options.nodes; i++) {
        nodes->push_back(std::make_unique<RabbitNode>("central" + std::to_string(i), plugins));
        if (options.nodes > 1) {
            nodes->back()->make_lean();
            nodes->back()->set_cookie(nodes->front()->cookie());
        }
        if (!nodes->back()->launch()) return nodes->back()->error();
    }
    for (auto &node : *nodes)
        if (!node->wait_ready()) return node->error();
    for (size_t i = 1; i < nodes->size(); i++)
        if (!(*nodes)[i]->join(*nodes->front())) return (*nodes)[i]->error();
    return "";
}

// The URL of every central node, as a shovel takes it (a text, or a list for a cluster).
std::string central_uris(const std::vector<std::unique_ptr<RabbitNode>> &nodes) {
    std::string list;
    for (const auto &node : nodes)
        list += (list.empty() ? "\"" : ",\"") + std::string("amqp://guest:guest@127.0.0.1:") +
                std::to_string(node->port()) + "\"";
    return nodes.size() == 1 ? list : "[" + list + "]";
}

// The central queue `base` (kReportsQueue, kFaultsQueue) of shard k: "base" alone, or
// "base.k".
std::string queue_name(const char *base, const Options &options, int k) {
    return options.shards == 1 ? base : std::string(base) + "." + std::to_string(k);
}

// The installation's queues: every report ("*.agent_data") and every notification
// ("*.agent_fault") in one durable queue each, or spread over options.shards queues each by
// a consistent-hash exchange bound to the central exchange (a board's routing key always
// hashes to the same queue, which keeps its order). Queues of options.queue_type; a stream
// takes reports only, notifications then go to quorum queues. "" or what failed.
std::string set_up_queues(int port, const Options &options) {
    amqp_connection_state_t conn = connect_to(port);
    if (!conn) return "cannot connect to the central node";
    amqp_exchange_declare(conn, 1, amqp_cstring_bytes(kExchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    for (auto [base, key] : {std::pair{kReportsQueue, "*.agent_data"}, std::pair{kFaultsQueue, "*.agent_fault"}}) {
        std::string type = options.queue_type;
        if (type == "stream" && base == kFaultsQueue) type = "quorum";
        amqp_table_entry_t kind;
        kind.key = amqp_cstring_bytes("x-queue-type");
        kind.value.kind = AMQP_FIELD_KIND_UTF8;
        kind.value.value.bytes = amqp_cstring_bytes(type.c_str());
        std::string source = kExchange, binding = key;
        if (options.shards > 1) {
            source = std::string(base) + ".hash";
            amqp_exchange_declare(conn, 1, amqp_cstring_bytes(source.c_str()), amqp_cstring_bytes("x-consistent-hash"),
                                  0, 1, 0, 0, amqp_empty_table);
            amqp_exchange_bind(conn, 1, amqp_cstring_bytes(source.c_str()), amqp_cstring_bytes(kExchange),
                               amqp_cstring_bytes(key), amqp_empty_table);
            binding = "1";  // the weight of each queue
        }
        for (int k = 0; k < options.shards; k++) {
            std::string queue = queue_name(base, options, k);
            amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_table_t{1, &kind});
            amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(source.c_str()),
                            amqp_cstring_bytes(binding.c_str()), amqp_empty_table);
        }
    }
    bool ok = rpc_ok(conn);
    close_connection(conn);
    return ok ? "" : "cannot set the central queues up";
}

struct StepResult {
    int boards = 0;
    double offered_msgs = 0, offered_mib = 0, delivered_msgs = 0;
    double central_cpu = 0, central_rss = 0, boards_node_cpu = 0, generator_cpu = 0;
    double p50 = 0, p99 = 0, max = 0;
    uint64_t lost = 0, duplicates = 0, out_of_order = 0, nacks = 0, failed = 0;
    double load = 0;
    bool saturated = false;
    std::string why;
};

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr,
                "Usage: fleet_load [--path direct|shovel] [--boards N,N,...] [--seconds S] [--warmup S]\n"
                "                  [--big-share F] [--burst N] [--burst-every S] [--stop-p99-ms MS]\n"
                "                  [--report-every S] [--shards N] [--nodes 1-5] [--queue-type classic|quorum|stream]\n"
                "                  [--kill-at S (shovel path, 2 nodes or more)]\n");
        return 2;
    }
    // Thousands of connections: one descriptor each, here and in the nodes (which inherit it).
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    RabbitNode boards_node("boards", {"rabbitmq_shovel"});
    bool shovel = options.path == "shovel";
    std::vector<std::unique_ptr<RabbitNode>> central;
    std::string problem = start_central(options, &central);
    if (problem.empty() && shovel && !boards_node.start()) problem = boards_node.error();
    if (problem.empty()) problem = set_up_queues(central[0]->port(), options);
    if (!problem.empty()) {
        fprintf(stderr, "fleet_load: %s\n", problem.c_str());
        return 1;
    }
    printf("fleet_load: path %s, %d s per step after %d s warm-up, %.0f %% of the boards with 256 faults "
           "(%zu kB reports, else %zu kB) reporting every %g s, bursts of %d notifications every %d s; central: %d "
           "node%s, %s queues, %d shard%s each; %u cores\n",
           options.path.c_str(), options.seconds, options.warmup, options.big_share * 100, kBigReportBytes / 1024,
           kReportBytes / 1024, options.report_every, options.burst, options.burst_every, options.nodes,
           options.nodes > 1 ? "s" : "", options.queue_type.c_str(), options.shards, options.shards > 1 ? "s" : "",
           std::thread::hardware_concurrency());
    fflush(stdout);
    // Consumers and boards on the nodes that stay (the last one is killed with --kill-at).
    const int staying = options.kill_at > 0 ? options.nodes - 1 : options.nodes;
    auto port_of = [&](int i) { return central[static_cast<size_t>(i % staying)]->port(); };

    std::vector<StepResult> results;
    std::mt19937 random(12345);
    for (int n : options.boards) {
        StepResult result;
        result.boards = n;
        if (shovel) {
            // One uplink queue and one shovel per board on the boards' node, as talvikctl's
            // link makes them (a later, larger step defines the same ones again and more).
            std::string defs = "{\"exchanges\":[{\"name\":\"talvik.uplink\",\"vhost\":\"/\",\"type\":\"topic\","
                               "\"durable\":true,\"auto_delete\":false,\"internal\":false,\"arguments\":{}}],"
                               "\"queues\":[";
            std::string bindings = "\"bindings\":[", parameters = "\"parameters\":[";
            for (int i = 0; i < n; i++) {
                std::string b = "b" + std::to_string(i), sep = i ? "," : "";
                defs += sep + "{\"name\":\"talvik.uplink." + b +
                        "\",\"vhost\":\"/\",\"durable\":true,\"auto_delete\":false,\"arguments\":{}}";
                bindings += sep + "{\"source\":\"talvik.uplink\",\"vhost\":\"/\",\"destination\":\"talvik.uplink." + b +
                            "\",\"destination_type\":\"queue\",\"routing_key\":\"" + b + ".#\",\"arguments\":{}}";
                parameters += sep + "{\"vhost\":\"/\",\"component\":\"shovel\",\"name\":\"talvik-uplink-" + b +
                              "\",\"value\":{\"src-uri\":\"amqp://\",\"src-queue\":\"talvik.uplink." + b +
                              "\",\"dest-uri\":" + central_uris(central) +
                              ",\"dest-exchange\":\"talvik.fleet\",\"ack-mode\":\"on-confirm\","
                              "\"src-delete-after\":\"never\",\"src-prefetch-count\":256,\"reconnect-delay\":5}}";
            }
            defs += "]," + bindings + "]," + parameters +
                    "],\"policies\":[{\"vhost\":\"/\",\"name\":\"talvik-uplink\",\"pattern\":\"^talvik\\\\.uplink\","
                    "\"apply-to\":\"queues\",\"priority\":10,\"definition\":{\"queue-mode\":\"lazy\"}}]}";
            std::string output;
            if (boards_node.ctl({"-q", "import_definitions"}, &output, defs, std::chrono::seconds(300)) != 0) {
                fprintf(stderr, "fleet_load: cannot define the shovels: %s\n", output.c_str());
                break;
            }
        }

        std::vector<std::vector<Board>> shares(kWorkers);
        int64_t start = now_ns() + 1'000'000'000;
        // The central consumers connect first, as a back end is there before its boards: a
        // consumer dialling in after thousands of board connections met a node still busy
        // with their handshakes and was refused.
        Window window;
        window.start_ns = start + int64_t{options.warmup} * 1'000'000'000;
        window.end_ns = window.start_ns + int64_t{options.seconds} * 1'000'000'000;
        Tally reports_tally, faults_tally;
        std::atomic<bool> stop_consumers{false}, stop_boards{false};
        std::vector<std::thread> consumers;
        for (int k = 0; k < options.shards; k++) {
            consumers.emplace_back(consume, port_of(k), queue_name(kReportsQueue, options, k), &reports_tally, &window,
                                   &stop_consumers);
            consumers.emplace_back(consume, port_of(k + 1), queue_name(kFaultsQueue, options, k), &faults_tally,
                                   &window, &stop_consumers);
        }
        bool connected = true;
        for (int i = 0; i < n && connected; i++) {
            Board board;
            board.id = i;
            board.conn = connect_to(shovel ? boards_node.port() : port_of(i));
            if (!board.conn) {
                fprintf(stderr, "fleet_load: board %d cannot connect\n", i);
                connected = false;
                break;
            }
            amqp_confirm_select(board.conn, 1);
            connected = rpc_ok(board.conn);
            board.exchange = shovel ? kUplinkExchange : kExchange;
            board.report_bytes = std::uniform_real_distribution<double>(0, 1)(random) < options.big_share
                                     ? kBigReportBytes
                                     : kReportBytes;
            board.report_period_ns = static_cast<int64_t>(options.report_every * 1e9);
            board.next_report_ns = start + std::uniform_int_distribution<int64_t>(0, board.report_period_ns)(random);
            board.next_burst_ns =
                start + std::uniform_int_distribution<int64_t>(0, int64_t{options.burst_every} * 1'000'000'000)(random);
            shares[static_cast<size_t>(i % kWorkers)].push_back(board);
        }
        if (!connected) {
            stop_consumers = true;
            for (std::thread &consumer : consumers) consumer.join();
            break;
        }

        Generated generated;
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; w++) {
            workers.emplace_back([&, w] {
                while (!stop_boards.load()) {
                    int64_t next = play_round(shares[static_cast<size_t>(w)], options, &generated);
                    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(next - now_ns(), 500'000)));
                }
            });
        }

        // Measurement window: CPU and memory of the nodes and of this process (a killed node's
        // figures as they were last seen).
        while (now_ns() < window.start_ns.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<double> central_cpu0, central_cpu;
        for (auto &node : central) central_cpu0.push_back(cpu_seconds(node->pid()));
        central_cpu = central_cpu0;
        double boards_cpu0 = shovel ? cpu_seconds(boards_node.pid()) : 0;
        double self_cpu0 = cpu_seconds(getpid());
        uint64_t generated0 = generated.reports.load() + generated.faults.load(), bytes0 = generated.bytes.load();
        uint64_t received0;
        {
            std::lock_guard<std::mutex> a(reports_tally.lock), b(faults_tally.lock);
            received0 = reports_tally.received + faults_tally.received;
        }
        double max_rss = 0;
        bool killed = false;
        while (now_ns() < window.end_ns.load()) {
            double rss = 0;
            for (size_t k = 0; k < central.size(); k++) {
                if (!central[k]->running()) continue;
                rss += rss_mib(central[k]->pid());
                central_cpu[k] = cpu_seconds(central[k]->pid());
            }
            max_rss = std::max(max_rss, rss);
            if (options.kill_at > 0 && !killed && now_ns() >= window.start_ns.load() + options.kill_at * 1'000'000'000LL) {
                central.back()->crash();
                killed = true;
                printf("step %5d boards: central node %d of %d killed\n", n, options.nodes, options.nodes);
                fflush(stdout);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        double wall = options.seconds;
        for (size_t k = 0; k < central.size(); k++) {
            if (central[k]->running()) central_cpu[k] = cpu_seconds(central[k]->pid());
            result.central_cpu += (central_cpu[k] - central_cpu0[k]) / wall * 100;
        }
        result.boards_node_cpu = shovel ? (cpu_seconds(boards_node.pid()) - boards_cpu0) / wall * 100 : 0;
        result.generator_cpu = (cpu_seconds(getpid()) - self_cpu0) / wall * 100;
        result.central_rss = max_rss;
        result.offered_msgs = static_cast<double>(generated.reports.load() + generated.faults.load() - generated0) / wall;
        result.offered_mib = static_cast<double>(generated.bytes.load() - bytes0) / wall / (1024 * 1024);
        {
            std::lock_guard<std::mutex> a(reports_tally.lock), b(faults_tally.lock);
            result.delivered_msgs = static_cast<double>(reports_tally.received + faults_tally.received - received0) / wall;
        }
        result.load = load_average();

        // Stop the boards, let the central side drain, then count.
        stop_boards = true;
        for (std::thread &worker : workers) worker.join();
        uint64_t made = generated.reports.load() + generated.faults.load();
        auto received_firsts = [&] {
            std::lock_guard<std::mutex> a(reports_tally.lock), b(faults_tally.lock);
            uint64_t firsts = 0;
            for (auto &[key, count] : reports_tally.count) firsts += static_cast<uint64_t>(count);
            for (auto &[key, count] : faults_tally.count) firsts += static_cast<uint64_t>(count);
            return firsts;
        };
        for (int i = 0; i < kDrainSeconds * 10 && received_firsts() < made; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_consumers = true;
        for (std::thread &consumer : consumers) consumer.join();
        for (std::vector<Board> &share : shares)
            for (Board &board : share) close_connection(board.conn);

        std::vector<float> latencies = reports_tally.latencies_ms;
        latencies.insert(latencies.end(), faults_tally.latencies_ms.begin(), faults_tally.latencies_ms.end());
        result.p50 = percentile(latencies, 0.50);
        result.p99 = percentile(latencies, 0.99);
        result.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        uint64_t firsts = received_firsts();
        result.lost = made > firsts ? made - firsts : 0;
        result.duplicates = reports_tally.duplicates + faults_tally.duplicates;
        result.out_of_order = reports_tally.out_of_order + faults_tally.out_of_order;
        result.nacks = generated.nacks.load();
        result.failed = generated.failed_boards.load();
        if (result.p99 > options.stop_p99_ms) result.why = "p99 latency above " + std::to_string(int(options.stop_p99_ms)) + " ms";
        if (result.delivered_msgs < 0.95 * result.offered_msgs) result.why = "delivered below 95 % of offered";
        if (result.lost > 0) result.why = "not all delivered within " + std::to_string(kDrainSeconds) + " s of the end";
        if (result.failed > 0) result.why = "board connections failed";
        result.saturated = !result.why.empty();
        printf("step %5d boards: offered %7.0f msg/s %6.2f MiB/s, delivered %7.0f msg/s; central CPU %5.0f %%, "
               "RSS %5.0f MiB%s; latency p50 %7.1f ms p99 %7.1f ms max %7.1f ms; lost %" PRIu64
               ", duplicates %" PRIu64 ", out of order %" PRIu64 "; this program %3.0f %% CPU; load %.1f%s%s\n",
               n, result.offered_msgs, result.offered_mib, result.delivered_msgs, result.central_cpu, result.central_rss,
               shovel ? (", boards' node CPU " + std::to_string(int(result.boards_node_cpu)) + " %").c_str() : "",
               result.p50, result.p99, result.max, result.lost, result.duplicates, result.out_of_order,
               result.generator_cpu, result.load, result.saturated ? "; SATURATED: " : "", result.why.c_str());
        fflush(stdout);
        results.push_back(result);

        if (killed && !central.back()->start()) {
            fprintf(stderr, "fleet_load: the killed node did not come back: %s\n", central.back()->error().c_str());
            break;
        }
        if (result.saturated) break;
    }

    printf("\n| boards | offered msg/s | offered MiB/s | delivered msg/s | central CPU %% | central RSS MiB |%s p50 ms | "
           "p99 ms | max ms | lost | out of order | duplicates |\n",
           shovel ? " boards' node CPU % |" : "");
    printf("|---:|---:|---:|---:|---:|---:|%s---:|---:|---:|---:|---:|---:|\n", shovel ? "---:|" : "");
    for (const StepResult &r : results) {
        char boards_cpu[32] = "";
        if (shovel) snprintf(boards_cpu, sizeof boards_cpu, " %.0f |", r.boards_node_cpu);
        printf("| %d%s | %.0f | %.2f | %.0f | %.0f | %.0f |%s %.1f | %.1f | %.1f | %" PRIu64 " | %" PRIu64
               " | %" PRIu64 " |\n",
               r.boards, r.saturated ? " (saturated)" : "", r.offered_msgs, r.offered_mib, r.delivered_msgs,
               r.central_cpu, r.central_rss, boards_cpu, r.p50, r.p99, r.max, r.lost, r.out_of_order, r.duplicates);
    }
    return 0;
}
