-- The configuration scripts/run gives the agent on the simulator: applied to a database
-- made with docs/schema.sql. Four channels, two inputs, two outputs and a fault, so that
-- the simulator's moving readings show up calibrated in the status reports.

BEGIN;

INSERT INTO adc_channels (id, enabled, name, units, avg_count) VALUES
    (0, 1, 'Tank level', 'mm', 50),       -- raw 0-1023 -> 0-2000 mm
    (1, 1, 'Supply voltage', 'V', 50),    -- raw 0-1023 -> 0-30 V
    (2, 1, 'Temperature', 'C', 100),      -- raw 0-1023 -> -20-82.3 C
    (3, 1, 'Raw sensor', 'Raw', 20);      -- no calibration: the average itself

INSERT INTO calibrations (channel_id, curve_type_id, coefficients, zero_clamp_threshold, points) VALUES
    (0, (SELECT id FROM curve_types WHERE name = 'linear'), '{"a": 1.955, "b": 0, "c": 0}', 5, NULL),
    (1, (SELECT id FROM curve_types WHERE name = 'linear'), '{"a": 0.0293, "b": 0, "c": 0}', NULL, NULL),
    (2, (SELECT id FROM curve_types WHERE name = 'linear'), '{"a": 0.1, "b": -20, "c": 0}', NULL, NULL);

INSERT INTO digital_inputs (id, enabled, name, invert_logic) VALUES
    (0, 1, 'Door switch', 0),
    (1, 1, 'Emergency stop', 1);

INSERT INTO digital_outputs (id, enabled, name, invert_logic) VALUES
    (0, 1, 'Pump', 0),
    (1, 1, 'Alarm lamp', 0);

-- Temperature above 80 C for one second; clears 2 C below.
INSERT INTO io_faults (id, name, delay_ms, enabled) VALUES (1, 'Over temperature', 1000, 1);
INSERT INTO input_conditions (io_fault_id, input_source, condition_operator_id, threshold_min, threshold_max, hysteresis)
    VALUES (1, 'adc-2', (SELECT id FROM condition_operators WHERE name = 'greater_than'), 0, 80, 2);

COMMIT;
