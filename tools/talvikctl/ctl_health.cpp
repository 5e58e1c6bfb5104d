// `talvikctl health`: reads the agent's metrics file (settings_metrics_dir(), or --file)
// and shows its figures with a verdict (ctl_health_report.h); the exit status says whether
// the agent is healthy. Single-threaded.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ctl_command.h"
#include "ctl_health_report.h"
#include "util/settings.h"

// Takes the options, finds the file and reads it whole, then hands the text to ctl_metrics_parse.
// The samples give an age (ctl_health_age) and, unless --max-age sets one, a limit
// (ctl_health_max_age); ctl_health_render turns these into the printed text and the verdict. A
// missing or unreadable file prints its own NOT HEALTHY line on stdout and fails like a bad
// verdict, while wrong arguments go through ctl_usage_error.
int ctl_health_run(const CtlGlobal &, int argc, char **argv) {
    std::string path;
    double max_age_s = 0;  // 0: from the file
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (strcmp(argv[i], "--max-age") == 0 && i + 1 < argc) {
            if (!ctl_parse_seconds(argv[++i], &max_age_s)) return ctl_usage_error("health", "bad --max-age value");
        } else {
            return ctl_usage_error("health", std::string("unexpected argument ") + argv[i]);
        }
    }
    // An empty --file value counts as none given and leads here too.
    if (path.empty()) {
        char dir[4096];
        if (!settings_metrics_dir(dir, sizeof dir)) {
            printf("NOT HEALTHY: no metrics: %s is set empty (use --file)\n", kMetricsDirEnv);
            return kCtlExitFailed;
        }
        path = std::string(dir) + "/" + kMetricsFileName;
    }

    struct stat info {};
    std::ifstream file(path, std::ios::binary);
    if (!file || stat(path.c_str(), &info) != 0) {
        printf("NOT HEALTHY: no metrics file %s (%s): is the agent running?\n", path.c_str(), strerror(errno));
        return kCtlExitFailed;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<CtlSample> samples;
    std::string error;
    if (!ctl_metrics_parse(text.str(), &samples, &error)) {
        printf("NOT HEALTHY: %s is not a metrics file: %s\n", path.c_str(), error.c_str());
        return kCtlExitFailed;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    auto seconds = [](const timespec &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    // The modification time is only the fallback for a file without a finite written timestamp.
    // Both clocks must be wall-clock, as a monotonic time could not be compared with one stored in
    // a file.
    double age_s = ctl_health_age(samples, seconds(info.st_mtim), seconds(now));
    bool healthy = false;
    // A limit of 0 means none was given, so the file's own interval decides.
    fputs(ctl_health_render(samples, age_s, max_age_s > 0 ? max_age_s : ctl_health_max_age(samples), path, &healthy)
              .c_str(),
          stdout);
    return healthy ? kCtlExitOk : kCtlExitFailed;
}
