// The names an uplink copy is made under: the topic exchange it goes to and the board's
// identity, which is one word of its routing key. The agent's settings, the broker client
// and talvikctl all check them by these rules.
#pragma once
#include <cstddef>

inline constexpr size_t kBoardIdMaxLength = 64;          // one word of a topic routing key
inline constexpr size_t kUplinkExchangeMaxLength = 255;  // an AMQP short string

// True for the characters of a board identity: ASCII letters, digits, "-" and "_".
[[nodiscard]] bool uplink_board_id_char(char c);

// True when `id` is 1-kBoardIdMaxLength characters of a board identity.
[[nodiscard]] bool uplink_board_id_ok(const char *id);

// Why `name` cannot be the uplink exchange, or nullptr when it can: it must be
// 1-kUplinkExchangeMaxLength ASCII letters, digits and "-_.:", must not begin with "amq."
// (the broker refuses clients' declares of those; the default exchange has no name), and
// must not be one of the agent's own queue or exchange names (kAgentNames), where every
// copy would land among the agent's own messages. The reason is a static text
// ("a name of the agent's own queues and exchanges").
[[nodiscard]] const char *uplink_exchange_problem(const char *name);

// True when uplink_exchange_problem finds nothing.
[[nodiscard]] bool uplink_exchange_ok(const char *name);
