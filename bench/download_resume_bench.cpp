// A 64 MiB firmware download cut off by the network, with and without
// resume, each measured in the same run:
//   - dropped at 50 % and at 90 %: bytes fetched and time over both attempts,
//     the second one resuming (Range/If-Range) or starting from byte 0;
//   - an uninterrupted download beside `curl -s -o` of the same URL.
// The server is the sandbox's loopback HTTP peer. Best of --rounds.
//
// Usage: download_resume_bench [--dir DIR] [--mib N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "upgrade/file_downloader.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// Returns as soon as the child exists, so the HTTP server can keep running beside the benchmark;
// each pid must later go to Wait to be reaped.
pid_t Spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Gives the exit code, or -1 when a signal ended the child. A program that could not be executed
// shows up as 127, from Spawn's _exit.
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figure {
    // Starts above any real timing, so the first measured round replaces it.
    double seconds = 1e9;
    std::int64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-scratch";
    int mib = 64;
    int rounds = 3;
    // Options are read in pairs: an unknown one is skipped together with its value, and a lone
    // last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir")
            dir = argv[i + 1];
        if (a == "--mib")
            mib = std::atoi(argv[i + 1]);
        if (a == "--rounds")
            rounds = std::atoi(argv[i + 1]);
    }
    spdlog::set_level(spdlog::level::warn);
    // The fixed subdirectory keeps both remove_all calls away from whatever else DIR holds.
    const fs::path root = fs::absolute(dir) / "resume-bench";
    fs::remove_all(root);
    fs::create_directories(root / "www");
    // Widened before multiplying, since 2048 MiB is already 2^31 and would overflow an int.
    const std::int64_t size = std::int64_t{mib} * 1024 * 1024;
    {
        // The enclosing block closes and flushes the image before the server starts.
        std::ofstream image(root / "www" / "image.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int m = 0; m < mib; ++m) {
            // The pattern shifts by one per MiB, so neighbouring blocks differ: byte 2 is 262 &
            // 0xff = 6 in block 0 and 7 in block 1.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + m) & 0xff);
            image.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string port_file = (root / "port").string();
    const pid_t server = Spawn({"python3", SM_HTTP_SERVER_SCRIPT, "--root", (root / "www").string(),
                                "--port-file", port_file});
    std::string port;
    // The port file appears only once the server is up; polls 200 times at 50 ms, about 10 s at
    // most.
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::ifstream in(port_file);
        std::getline(in, port);
        if (port.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string base = "http://127.0.0.1:" + port + "/normal/";
    int link = 0;
    // Each dropped case needs a path the server has not dropped yet.
    auto fresh_url = [&](const std::string& query) {
        const std::string name = "img" + std::to_string(++link) + ".bin";
        // A symlink gives the same bytes a new URL path without copying the image.
        fs::create_symlink(root / "www" / "image.bin", root / "www" / name);
        return base + name + query;
    };
    const std::string out = (root / "out.bin").string();

    auto dropped = [&](double at, bool resume) {
        const std::string url = fresh_url("?drop=" + std::to_string(at));
        Figure f;
        const auto t0 = BenchClock::now();
        DownloadResume first;
        // This attempt is meant to be cut off, so its result is ignored; what matters is the
        // validator it leaves in `first`.
        FileDownloader("bench").Download(url, out, nullptr, 30, {}, &first);
        // Must be read before the second attempt, which writes to the same file.
        const std::int64_t part = static_cast<std::int64_t>(fs::file_size(out));
        DownloadResume again;
        again.offset = part;
        again.validator = first.server_validator;
        const int ret =
            FileDownloader("bench").Download(url, out, nullptr, 30, {}, resume ? &again : nullptr);
        f.seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
        // Sums both attempts, the second fetching only what it did not keep. For 64 MiB with 32
        // MiB stored first, a full resume gives 32 + 64 - 32 = 64 MiB; a restart keeping nothing
        // gives 96.
        f.bytes = part + size - again.kept;
        if (ret != kDownloadOk || static_cast<std::int64_t>(fs::file_size(out)) != size) {
            std::fprintf(stderr, "download failed\n");
        }
        return f;
    };
    std::printf("%d MiB image, best of %d\n", mib, rounds);
    std::printf("%-10s %14s %10s %14s %10s %8s %8s\n", "dropped at", "resume bytes", "s",
                "restart bytes", "s", "bytes", "time");
    for (double at : {0.5, 0.9}) {
        Figure with, without;
        for (int r = 0; r < rounds; ++r) {
            const Figure a = dropped(at, true);
            const Figure b = dropped(at, false);
            // The whole Figure is replaced, so the byte count printed belongs to the round whose
            // time is shown.
            if (a.seconds < with.seconds)
                with = a;
            if (b.seconds < without.seconds)
                without = b;
        }
        // The last two columns are resume divided by restart, so below 1 favours resuming; 64
        // against 96 MiB prints 0.67.
        std::printf("%-10.0f %14lld %10.3f %14lld %10.3f %8.2f %8.2f\n", at * 100,
                    static_cast<long long>(with.bytes), with.seconds,
                    static_cast<long long>(without.bytes), without.seconds,
                    static_cast<double>(with.bytes) / static_cast<double>(without.bytes),
                    with.seconds / without.seconds);
    }
    double ours = 1e9, curl = 1e9;
    const std::string whole = base + "image.bin";
    for (int r = 0; r < rounds; ++r) {
        for (int order = 0; order < 2; ++order) {
            const auto t0 = BenchClock::now();
            // Swaps the order each round: the downloader goes first in round 0, curl in round 1.
            if ((r + order) % 2 == 0) {
                FileDownloader("bench").Download(whole, out, nullptr, 30);
                ours =
                    std::min(ours, std::chrono::duration<double>(BenchClock::now() - t0).count());
            } else {
                // The curl time includes starting the process and waiting for its exit.
                Wait(Spawn({"curl", "-s", "-o", out, whole}));
                curl =
                    std::min(curl, std::chrono::duration<double>(BenchClock::now() - t0).count());
            }
        }
    }
    std::printf("uninterrupted: downloader %.3f s, curl %.3f s, ratio %.2f\n", ours, curl,
                ours / curl);
    ::kill(server, SIGTERM);
    // Reaps the server before the directory it serves is deleted.
    Wait(server);
    fs::remove_all(root);
    return 0;
}
