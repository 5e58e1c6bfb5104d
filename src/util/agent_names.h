// The names of the agent's own queues and exchange on the broker, and the list of them
// that other names must stay clear of (the uplink exchange, uplink_names.h).
#pragma once

// Consumed queues.
inline constexpr const char *kQueueFwUpdateCmd = "fw_update_cmd";
inline constexpr const char *kQueueReboot = "reboot";
inline constexpr const char *kQueueAgentUpdate = "agent_update";
inline constexpr const char *kQueueGpioCommand = "gpio_command";
// Published queues and the status report's fanout exchange.
inline constexpr const char *kQueueFwUpdateRsp = "fw_update_rsp";
inline constexpr const char *kQueueGpioResponse = "gpio_response";
inline constexpr const char *kQueueAgentFault = "agent_fault";
inline constexpr const char *kExchangeAgentData = "agent_data";

// Every queue and exchange name of the agent's own.
inline constexpr const char *kAgentNames[] = {kExchangeAgentData, kQueueAgentFault,  kQueueGpioResponse,
                                              kQueueFwUpdateRsp,  kQueueGpioCommand, kQueueAgentUpdate,
                                              kQueueFwUpdateCmd,  kQueueReboot};
