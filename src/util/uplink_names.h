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

// True when `name` is 1-kUplinkExchangeMaxLength ASCII letters, digits and "-_.:", not
// beginning with "amq." (the broker refuses clients' declares of those; the default
// exchange has no name): an exchange a client may declare and publish to, such as the
// central exchange a fleet links to.
[[nodiscard]] bool uplink_exchange_ok(const char *name);

// Why `name` cannot be the agent's uplink exchange, or nullptr when it can: it breaks the
// rules of uplink_exchange_ok, or it is one of the agent's own queue or exchange names
// (kAgentNames), where every copy would land among the agent's own messages. The reason
// is a static text ("a name of the agent's own queues and exchanges").
[[nodiscard]] const char *uplink_exchange_problem(const char *name);
