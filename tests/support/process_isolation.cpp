/*
 * Re-runs the test program under unshare so that it gets its own PID namespace and /proc. Each set
 * of options is first tried with a throwaway true command, and only on success is the process
 * replaced. A marker variable keeps the re-run program from trying again. A plain PID namespace is
 * tried first, then one inside a new root-mapped user namespace; if neither works, a note goes to
 * stderr and the test runs as it is.
 */
#include "support/process_isolation.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace zelvo::test {

namespace {

constexpr const char* kMarker = "ZELVO_TEST_PRIVATE_PIDNS";

// Re-executes argv under unshare with these options when a trial run of them works here.
void tryUnshare(const std::vector<const char*>& options, int argc, char** argv) {
    std::string trial = "unshare";
    for (const char* option : options) {
        trial += std::string(" ") + option;
    }
    trial += " true >/dev/null 2>&1";
    if (std::system(trial.c_str()) != 0) {
        return;
    }
    std::vector<const char*> args{"unshare"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    // The marker is set before exec so the new image inherits it. The unsetenv below runs only if
    // execvp returned, which means it failed.
    setenv(kMarker, "1", 1);
    // Buffered stdio output would otherwise be lost when the process image is replaced.
    std::fflush(nullptr);
    execvp("unshare", const_cast<char* const*>(args.data()));
    unsetenv(kMarker);
}

} // namespace

bool inPrivateProcessTable() {
    // With --fork, the re-run program is the first process of the new namespace, so it sees itself
    // as pid 1.
    return std::getenv(kMarker) != nullptr && getpid() == 1;
}

void runInPrivateProcessTable(int argc, char** argv) {
    if (std::getenv(kMarker) != nullptr || std::getenv("ZELVO_TEST_NO_PIDNS") != nullptr) {
        return;
    }
    tryUnshare({"--pid", "--fork", "--mount-proc", "--kill-child"}, argc, argv);
    tryUnshare({"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"}, argc, argv);
    std::fprintf(stderr, "note: no private PID namespace here; process probes see the whole machine\n");
}

} // namespace zelvo::test
