// The names a fleet link uses (docs/fleet.md), shared by `talvikctl fleet` and by the
// commands that address one board through the central broker (--url, --board).
//
// On the board's broker:
//   the agent copies every message it publishes to the topic exchange kFleetUplinkExchange
//   (its setting TALVIK_UPLINK_EXCHANGE) with routing key "<board>.<queue or exchange>";
//   the durable queue kFleetUplinkQueue takes them all ("#") and the shovel
//   "talvik-uplink" moves them to the central broker's topic exchange (kFleetExchange
//   unless --exchange says otherwise), keeping the routing key;
//   the shovels "talvik-down-<queue>" move the central queues "talvik.cmd.<board>.<queue>"
//   into the board's own command queues.
#pragma once
#include <string>

#include "ctl_command.h"
#include "util/settings.h"

inline constexpr const char *kFleetUplinkExchange = "talvik.uplink";
inline constexpr const char *kFleetUplinkQueue = "talvik.uplink";
inline constexpr const char *kFleetExchange = "talvik.fleet";
inline constexpr const char *kFleetUplinkShovel = "talvik-uplink";
inline constexpr const char *kFleetPolicy = "talvik-uplink";
inline constexpr const char *kFleetEnvFile = "/etc/talvik/fleet.env";

// The agent's queues a board takes commands on, each with a central queue and a shovel.
inline constexpr const char *kFleetCommandQueues[] = {kQueueGpioCommand, kQueueAgentUpdate, kQueueFwUpdateCmd,
                                                      kQueueReboot};

// The central queue of `board`'s commands for `queue`: "talvik.cmd.<board>.<queue>".
inline std::string ctl_fleet_command_queue(const std::string &board, const std::string &queue) {
    return "talvik.cmd." + board + "." + queue;
}

// The name of the shovel of `queue`'s commands: "talvik-down-<queue>".
inline std::string ctl_fleet_down_shovel(const std::string &queue) { return "talvik-down-" + queue; }

// True for a board identity the agent and a topic routing key accept: 1-64 letters,
// digits, "-" and "_".
bool ctl_fleet_board_ok(const std::string &board);

// True for an exchange name a client may declare: 1-255 letters, digits and "-_.:", not
// beginning with "amq.".
bool ctl_fleet_exchange_ok(const std::string &exchange);

// Runs `talvikctl fleet admit|admit-operator|revoke` (argv[1] names which): the central
// broker's users of a fleet, for its administrator.
int ctl_fleet_admin_run(const CtlGlobal &global, int argc, char **argv);

// Runs `talvikctl --url URL fleet boards`: listens to every board's copies on the central
// exchange for a while and shows which boards are alive; 1 when one is stale.
int ctl_fleet_boards_run(const CtlGlobal &global, int argc, char **argv);
