// Running rabbitmqctl for `talvikctl fleet`: on the board's broker (link, status, unlink)
// and on a node of the central broker (admit, revoke). Secrets go to it on its standard
// input, never on its command line, and whatever it says is shown without them.
// Single-threaded.
#pragma once
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "util/raii.h"

// Runs rabbitmqctl ($TALVIK_RABBITMQCTL, else the one on PATH) with `args`, `input` on
// its standard input. Its exit status (-1 when it could not run), and in *output its
// standard output, followed by its standard error when it failed (a warning on standard
// error must not spoil the JSON it printed).
int ctl_rabbitmqctl_run(const std::vector<std::string> &args, const std::string &input, std::string *output);

// `text` with every occurrence of each of `secrets` (as it is and percent-encoded) and
// the password of every AMQP URL in it (the broker's messages repeat a URL it refused)
// blotted out.
std::string ctl_without_secrets(std::string text, const std::vector<std::string> &secrets);

// Prints a failed rabbitmqctl call on stderr: what it was for, its exit status and its
// own words without `secrets`.
void ctl_rabbitmqctl_report(const char *what, int status, const std::string &output,
                            const std::vector<std::string> &secrets = {});

// rabbitmqctl's JSON output (--formatter json) as an array, or nullptr.
CjsonPtr ctl_rabbitmqctl_json(const std::string &output);

// The text member `key` of a JSON object, "" when it is missing or no text.
std::string ctl_json_string(const cJSON *object, const char *key);

// Wipes each secret's bytes.
void ctl_forget(std::vector<std::string> &secrets);
