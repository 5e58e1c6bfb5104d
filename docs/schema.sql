-- Schema of the talvik configuration database, as talvik-agent reads it.
--
-- The database belongs to the installation's configuration component, which creates and
-- writes it; the agent only runs SELECT statements against these tables and columns.
-- Running this script on a new file gives an empty configuration that the agent accepts:
--
--     sqlite3 /mnt/app/db/talvik.db < docs/schema.sql
--
-- With the tables present but empty, the agent loads no channel, input, output or fault
-- (the built-in defaults are used only when none of adc_channels, digital_inputs and
-- digital_outputs exists). The two lookup tables are filled with the names the agent
-- understands.
--
-- Text columns may be NULL where the agent treats NULL as the empty text; foreign keys
-- document the joins the agent makes (SQLite enforces them only with
-- PRAGMA foreign_keys = ON, which the agent does not need).

BEGIN;

-- Analogue channels 0-15 (rows with other ids are ignored).
CREATE TABLE adc_channels (
    id        INTEGER PRIMARY KEY,          -- converter channel 0-15
    enabled   INTEGER NOT NULL DEFAULT 0,   -- non-zero: sampled
    name      TEXT,                         -- at most 31 characters are used
    units     TEXT,                         -- at most 15 characters are used
    avg_count INTEGER NOT NULL DEFAULT 500  -- moving average over 4 x avg_count samples
);

-- Calibration curve families; the agent matches the names exactly.
CREATE TABLE curve_types (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE               -- linear, logarithmic, exponential, power, fscale
);

-- At most one calibration per channel; a channel without one is linear pass-through.
CREATE TABLE calibrations (
    id                   INTEGER PRIMARY KEY,
    channel_id           INTEGER NOT NULL UNIQUE REFERENCES adc_channels(id) ON DELETE CASCADE,
    curve_type_id        INTEGER REFERENCES curve_types(id),
    coefficients         TEXT,              -- JSON object {"a": .., "b": .., "c": ..}
    zero_clamp_threshold REAL,              -- NULL: no clamp
    points               TEXT               -- JSON array of two {"rawValue", "measuredValue"}
                                            -- objects (fscale only)
);

-- Digital inputs 0-3 and outputs 0-3 (rows with other ids are ignored).
CREATE TABLE digital_inputs (
    id           INTEGER PRIMARY KEY,
    enabled      INTEGER NOT NULL DEFAULT 0,
    name         TEXT,                      -- at most 31 characters are used
    invert_logic INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE digital_outputs (
    id           INTEGER PRIMARY KEY,
    enabled      INTEGER NOT NULL DEFAULT 0,
    name         TEXT,                      -- at most 31 characters are used
    invert_logic INTEGER NOT NULL DEFAULT 0
);

-- IO faults; each input condition of an enabled fault becomes one notification fault.
CREATE TABLE io_faults (
    id       INTEGER PRIMARY KEY,           -- fault id (16 bits are used)
    name     TEXT,                          -- NULL: the agent names it Fault_XXXX
    delay_ms INTEGER NOT NULL DEFAULT 0,    -- activation delay
    enabled  INTEGER NOT NULL DEFAULT 1     -- only rows with enabled = 1 are loaded
);

-- Condition operators; the agent matches the names exactly.
CREATE TABLE condition_operators (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE input_conditions (
    id                    INTEGER PRIMARY KEY,  -- conditions are read in ascending id
    io_fault_id           INTEGER NOT NULL REFERENCES io_faults(id) ON DELETE CASCADE,
    input_source          TEXT NOT NULL,        -- "adc-N" or "gpio-N"
    condition_operator_id INTEGER NOT NULL REFERENCES condition_operators(id),
    threshold_min         REAL NOT NULL DEFAULT 0,
    threshold_max         REAL NOT NULL DEFAULT 0,
    hysteresis            REAL NOT NULL DEFAULT 0
);
CREATE INDEX input_conditions_by_fault ON input_conditions(io_fault_id);

INSERT INTO curve_types (id, name) VALUES
    (1, 'linear'),
    (2, 'logarithmic'),
    (3, 'exponential'),
    (4, 'power'),
    (5, 'fscale');

INSERT INTO condition_operators (id, name) VALUES
    (1, 'greater_than'),
    (2, 'less_than'),
    (3, 'in_range'),
    (4, 'out_of_range'),
    (5, 'boolean_true'),
    (6, 'boolean_false');

COMMIT;
