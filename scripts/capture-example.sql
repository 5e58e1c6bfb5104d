-- The configuration of the example pump (scripts/capture-example-signal, docs/capture.md):
-- applied to a database made with docs/schema.sql. The motor current and the pressure,
-- averaged over 8 readings, the pump's running contact, and two faults: the pressure
-- above 7 bar (clearing below 6.5), and the motor current above 12 A for 50 ms, which a
-- start's inrush does not last.

BEGIN;

INSERT INTO adc_channels (id, enabled, name, units, avg_count) VALUES
    (2, 1, 'Motor current', 'A', 2),
    (5, 1, 'Pressure', 'bar', 2);

INSERT INTO calibrations (channel_id, curve_type_id, coefficients, zero_clamp_threshold, points) VALUES
    (2, (SELECT id FROM curve_types WHERE name = 'linear'), '{"a": 0.02, "b": 0, "c": 0}', NULL, NULL),
    (5, (SELECT id FROM curve_types WHERE name = 'linear'), '{"a": 0.01, "b": 0, "c": 0}', NULL, NULL);

INSERT INTO digital_inputs (id, enabled, name, invert_logic) VALUES (0, 1, 'Pump running', 0);

INSERT INTO io_faults (id, name, delay_ms, enabled) VALUES (1, 'High pressure', 0, 1);
INSERT INTO input_conditions (io_fault_id, input_source, condition_operator_id, threshold_min, threshold_max, hysteresis)
    VALUES (1, 'adc-5', (SELECT id FROM condition_operators WHERE name = 'greater_than'), 0, 7, 0.5);

INSERT INTO io_faults (id, name, delay_ms, enabled) VALUES (2, 'Motor overload', 50, 1);
INSERT INTO input_conditions (io_fault_id, input_source, condition_operator_id, threshold_min, threshold_max, hysteresis)
    VALUES (2, 'adc-2', (SELECT id FROM condition_operators WHERE name = 'greater_than'), 0, 12, 1);

COMMIT;
