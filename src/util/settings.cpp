// Reading the agent's settings: the broker password and virtual host. Runs once on the
// main thread at start-up.
#include "util/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

void settings_broker_password(char *out, size_t size) { settings_broker_password_from(out, size, kBrokerPasswordFile); }

void settings_broker_password_from(char *out, size_t size, const char *file_path) {
    const char *env = getenv(kBrokerPasswordEnv);
    if (env) {
        text_copy(out, size, env);
        return;
    }
    if (FILE *file = fopen(file_path, "re")) {
        // No stdio buffer of its own, so the secret is not left behind in freed memory.
        setvbuf(file, nullptr, _IONBF, 0);
        char line[512];
        bool have = fgets(line, sizeof line, file) != nullptr;
        fclose(file);
        if (have) {
            line[strcspn(line, "\r\n")] = '\0';
            text_copy(out, size, line);
            explicit_bzero(line, sizeof line);
            return;
        }
    }
    text_copy(out, size, kBrokerDefaultPassword);
}

void settings_broker_vhost(char *out, size_t size) {
    const char *env = getenv(kBrokerVhostEnv);
    text_copy(out, size, (env && *env) ? env : kBrokerDefaultVhost);
}
