// Running rabbitmqctl for `talvikctl fleet`, on the board's broker (link, status, unlink)
// or on a node of the central broker (admit, revoke): its arguments on the command line,
// anything secret on its standard input, its words shown without a secret.
//
// Single-threaded.
#include "ctl_rabbitmqctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctl_url.h"

// Runs rabbitmqctl as a child process, collects what it says, and prepares that for use.
// ctl_rabbitmqctl_run feeds the input through one pipe, reads stdout from another and adds stderr
// from a temporary file on failure. Its output then goes either to ctl_rabbitmqctl_json or to
// ctl_rabbitmqctl_report, which passes it through ctl_without_secrets before printing.
static constexpr const char *kRabbitmqctlEnv = "TALVIK_RABBITMQCTL";

// The rabbitmqctl to run: $TALVIK_RABBITMQCTL, else the one on PATH.
static std::string rabbitmqctl_program() {
    const char *env = getenv(kRabbitmqctlEnv);
    return env && *env ? env : "rabbitmqctl";
}

int ctl_rabbitmqctl_run(const std::vector<std::string> &args, const std::string &input, std::string *output) {
    std::vector<std::string> command = {rabbitmqctl_program()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers reach into the strings of command, which must not change until the child has
    // called execvp.
    for (std::string &arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char err_path[] = "/tmp/talvikctl-rabbitmqctl-XXXXXX";
    int err = mkostemp(err_path, O_CLOEXEC);
    if (err < 0) return -1;
    // Without a name the file lasts only as long as its descriptors. Using a file for stderr, not
    // a third pipe, means the child can't block on it while only stdout is being read.
    unlink(err_path);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(err);
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], err}) close(fd);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
        return -1;
    }
    if (pid == 0) {
        // The copies made by dup2 stay open across execvp while the O_CLOEXEC originals close, so
        // the child keeps no writing end of its own input and can see it end.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
        // _exit, unlike exit, does not flush stdio buffers copied from the parent, which would
        // print their text twice.
        _exit(127);
    }
    // While the parent held this writing end of out, its read below would never reach the end.
    close(in[0]);
    close(out[1]);
    // The input (definitions of a few kB) fits the pipe; one that rabbitmqctl does not read
    // must not end talvikctl.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Closing marks the end of the input for a child that reads until then.
    close(in[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    output->clear();
    char buffer[4096];
    ssize_t n;
    // Stdout is drained before waitpid; the other way round, a child with more output than the
    // pipe holds would never exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and counts as -1.
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Parent and child share one file offset, left at the end by the child's writing, so it is
    // moved back first.
    if (result != 0 && lseek(err, 0, SEEK_SET) == 0) {
        while ((n = read(err, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buffer, static_cast<size_t>(n));
        }
    }
    close(err);
    return result;
}

std::string ctl_without_secrets(std::string text, const std::vector<std::string> &secrets) {
    for (const std::string &secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string &form : {secret, ctl_url_encode(secret)}) {
            // The search goes on after the four asterisks, so a secret that itself consists of
            // asterisks cannot loop forever. With secret "ab", "x=ab&y=ab" becomes "x=****&y=ab"
            // and the search resumes at 6.
            for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 4))
                text.replace(at, form.size(), "****");
        }
    }
    return ctl_url_redacted(text);
}

void ctl_rabbitmqctl_report(const char *what, int status, const std::string &output,
                            const std::vector<std::string> &secrets) {
    fprintf(stderr, "talvikctl fleet: %s failed (rabbitmqctl exit status %d)", what, status);
    std::string text = ctl_without_secrets(output, secrets);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) fprintf(stderr, ":\n%s", text.c_str());
    fprintf(stderr, "\n");
    if (text.find("component shovel not found") != std::string::npos)
        fprintf(stderr, "talvikctl fleet: enable the shovel plugin first: rabbitmq-plugins enable rabbitmq_shovel\n");
}

CjsonPtr ctl_rabbitmqctl_json(const std::string &output) {
    // Skips any words printed before the array.
    size_t start = output.find('[');
    if (start == std::string::npos) return nullptr;
    CjsonPtr parsed(cJSON_Parse(output.c_str() + start));
    if (!cJSON_IsArray(parsed.get())) return nullptr;
    return parsed;
}

std::string ctl_json_string(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

void ctl_forget(std::vector<std::string> &secrets) {
    // explicit_bzero is not optimized away as a plain memset may be; the strings keep their
    // length.
    for (std::string &secret : secrets) explicit_bzero(secret.data(), secret.size());
}
