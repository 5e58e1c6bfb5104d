// The fault engine's record, for the fault subsystem's own files (the operations, the
// notification, the engine) and for tests that must look inside. Everything else goes
// through fault_engine.h.
//
// Locks: `lock` is the fault lock. It guards the table reference, the table's records,
// the sources, the id counter, the monitor reference and the detection flag; it comes
// before adc_lock or io_lock and before the monitor lock. Every change of the table or
// the sources is also made under the running monitor's lock (fault_ops.cpp), which the
// detection thread holds for a whole pass instead of the fault lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "fault/fault_detection.h"
#include "fault/fault_monitor.h"
#include "fault/fault_table.h"
#include "util/lock_owner.h"
#include "util/publisher.h"

struct FaultEngine {
    CheckedMutex lock;                               // the fault lock
    FaultTable *table = nullptr;                     // guarded by lock; owned
    FaultSource sources[256] = {};                   // guarded by lock (see fault_engine_source)
    uint16_t next_id = 1;                            // next automatic id; wraps; guarded by lock
    FaultMonitor *monitor = nullptr;                 // the running monitor; guarded by lock; owned
    bool detection_wanted = false;                   // the acquisition cycle runs; guarded by lock
    const FaultChangeHook *hook = nullptr;           // guarded by lock; handed to each monitor
    std::atomic<const Publisher *> publisher{nullptr};  // where notifications go; borrowed
};

// The one engine of the process. Constant-initialised; its lock needs no set-up.
extern FaultEngine fault_engine;

// The source record of fault `id`: faults whose ids agree in their low 8 bits share one
// record, and the last one written wins. The caller holds the fault lock, or the monitor
// lock (the detection thread, which reads it in a notification).
[[nodiscard]] inline FaultSource &fault_engine_source(uint16_t id) { return fault_engine.sources[id % 256]; }
