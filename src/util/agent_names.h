// The names of the agent's own queues and exchange on the broker, and the list of them
// that other names must stay clear of (the uplink exchange, uplink_names.h).
#pragma once

// Consumed queues.
inline constexpr const char *kQueueFwUpdateCmd = "fw_update_cmd";
inline constexpr const char *kQueueReboot = "reboot";
inline constexpr const char *kQueueAgentUpdate = "agent_update";
inline constexpr const char *kQueueGpioCommand = "gpio_command";
inline constexpr const char *kQueueCaptureRequest = "capture_request";
// Published queues and the status report's fanout exchange.
inline constexpr const char *kQueueFwUpdateRsp = "fw_update_rsp";
inline constexpr const char *kQueueGpioResponse = "gpio_response";
inline constexpr const char *kQueueAgentFault = "agent_fault";
inline constexpr const char *kExchangeAgentData = "agent_data";
inline constexpr const char *kQueueAgentCapture = "agent_capture";
inline constexpr const char *kQueueCaptureResponse = "capture_response";

// Every queue and exchange name of the agent's own.
inline constexpr const char *kAgentNames[] = {kExchangeAgentData, kQueueAgentFault,  kQueueGpioResponse,
                                              kQueueFwUpdateRsp,  kQueueGpioCommand, kQueueAgentUpdate,
                                              kQueueFwUpdateCmd,  kQueueReboot,      kQueueAgentCapture,
                                              kQueueCaptureRequest, kQueueCaptureResponse};
