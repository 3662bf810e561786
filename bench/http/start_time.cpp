// Time from just before exec to the server's listening line, over several starts.
// Usage: start_time RUNS PROGRAM [ARGS...]
// Each start gets SIGTERM once the line is read. Prints the times in milliseconds, sorted, one line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::string_view marker = "[httpapi] Starting HTTP server on";
constexpr int giveUpMs = 5000;

// One start; the time in milliseconds, or a negative value when the line never came.
double oneStart(char** argv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

    pid_t pid;
    const auto start = std::chrono::steady_clock::now();
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return -1;
    }

    double ms = -1;
    std::string seen;
    char buf[4096];
    pollfd pfd{pipeFds[0], POLLIN, 0};
    while (ms < 0) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= giveUpMs || ::poll(&pfd, 1, giveUpMs - static_cast<int>(waited.count())) <= 0) break;
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        // Only a whole line counts: the log writes each line in one write.
        size_t at = seen.find(marker);
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    if (ms < 0) std::fprintf(stderr, "start_time: no listening line; the program wrote:\n%s", seen.c_str());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: start_time RUNS PROGRAM [ARGS...]\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        double ms = oneStart(argv + 2);
        if (ms < 0) return 1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    for (double t : times) std::printf("%.2f ", t);
    std::printf("\n");
    return 0;
}
