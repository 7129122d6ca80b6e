// Firmware download and verification figures, each beside its reference in
// the same run:
//   - FileDownloader::Download of a 512 MiB image from the loopback HTTP test
//     server vs `curl -s -o` of the same URL;
//   - UpgradeManagememt::CheckFirmwareFile on the stored image vs `md5sum`;
//   - the growth of this process's peak resident memory (VmHWM, reset before
//     each measured step) during the download and during the check.
// Each pair runs `--rounds` times, alternating which goes first; the best
// time of each is kept (these machines are noisy).
//
// Usage: download_bench [--dir DIR] [--mib N] [--rounds N]
//   DIR (default ./bench-scratch) holds the image and the copies; it is
//   removed at the end. Needs python3, curl and md5sum on PATH.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "upgrade/file_downloader.h"
#include "upgrade/upgrade_managememt.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

double Seconds(BenchClock::time_point a, BenchClock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Peak resident set size of this process, KiB.
long PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Resets VmHWM to the current resident size.
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

int Run(const std::vector<std::string>& argv, bool quiet) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child that cannot silence itself still runs; only the output differs.
        if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::perror("freopen /dev/null");
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        ::pclose(p);
    }
    return out;
}

class HttpServer {
public:
    explicit HttpServer(const std::string& root) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execlp("python3", "python3", SM_HTTP_SERVER_SCRIPT, "--root", root.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[128] = {};
        if (!out || !std::fgets(line, sizeof(line), out) ||
            std::sscanf(line, "listening on %d", &port_) != 1) {
            throw std::runtime_error("http_server.py did not start");
        }
        std::fclose(out);
    }
    ~HttpServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/normal/" + name;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

void WriteImage(const std::string& path, std::uint64_t bytes) {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& w : block) {
            w = rng();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-scratch";
    std::uint64_t mib = 512;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--dir")) {
            dir = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--mib")) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--rounds")) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    spdlog::set_level(spdlog::level::warn);    // keep the figures readable
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // no buffered text copied into children

    const fs::path root = fs::absolute(dir);
    fs::create_directories(root / "www");
    const std::string image = (root / "www" / "fw.bin").string();
    const std::string ours = (root / "ours.bin").string();
    const std::string theirs = (root / "curl.bin").string();
    const std::uint64_t bytes = mib << 20;
    std::printf("writing a %llu MiB image under %s ...\n", static_cast<unsigned long long>(mib),
                root.c_str());
    WriteImage(image, bytes);
    WriteImage((root / "www" / "desc.json").string(), 1 << 20);
    const std::string md5 = Capture("md5sum '" + image + "'").substr(0, 32);

    HttpServer server((root / "www").string());
    const std::string url = server.Url("fw.bin");
    // The service always fetches the description first; do the same so the
    // measured step starts from a process whose libcurl is already loaded.
    FileDownloader("warm-up").Download(server.Url("desc.json"), (root / "desc.json").string(),
                                       nullptr, 30);

    double best_ours = 1e9, best_curl = 1e9, best_check = 1e9, best_md5sum = 1e9;
    long grow_download = 0, grow_check = 0;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (r % 2 == 0)) {
                ResetPeakRss();
                const long before = PeakRssKiB();
                const auto t0 = BenchClock::now();
                FileDownloader d("remote firmware");
                all_ok &= d.Download(url, ours, nullptr, 30) == kDownloadOk;
                const auto t1 = BenchClock::now();
                grow_download = std::max(grow_download, PeakRssKiB() - before);
                best_ours = std::min(best_ours, Seconds(t0, t1));
            } else {
                const auto t0 = BenchClock::now();
                all_ok &= Run({"curl", "-s", "-o", theirs, url}, false) == 0;
                best_curl = std::min(best_curl, Seconds(t0, BenchClock::now()));
            }
        }
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (r % 2 == 0)) {
                ResetPeakRss();
                const long before = PeakRssKiB();
                const auto t0 = BenchClock::now();
                all_ok &= UpgradeManagememt::CheckFirmwareFile(
                    ours, static_cast<std::uint32_t>(bytes), md5);
                const auto t1 = BenchClock::now();
                grow_check = std::max(grow_check, PeakRssKiB() - before);
                best_check = std::min(best_check, Seconds(t0, t1));
            } else {
                const auto t0 = BenchClock::now();
                all_ok &= Run({"md5sum", ours}, true) == 0;
                best_md5sum = std::min(best_md5sum, Seconds(t0, BenchClock::now()));
            }
        }
    }

    const double m = static_cast<double>(bytes) / (1 << 20);
    std::printf("\n%-34s %10s %10s\n", "step (best of rounds)", "MiB/s", "seconds");
    std::printf("%-34s %10.0f %10.3f\n", "FileDownloader::Download", m / best_ours, best_ours);
    std::printf("%-34s %10.0f %10.3f\n", "curl -s -o (reference)", m / best_curl, best_curl);
    std::printf("%-34s %10.2f\n", "ratio download / curl", best_curl / best_ours);
    std::printf("%-34s %10.0f %10.3f\n", "CheckFirmwareFile", m / best_check, best_check);
    std::printf("%-34s %10.0f %10.3f\n", "md5sum (reference)", m / best_md5sum, best_md5sum);
    std::printf("%-34s %10.2f\n", "ratio check / md5sum", best_md5sum / best_check);
    std::printf("%-34s %10ld KiB\n", "peak RSS growth, download", grow_download);
    std::printf("%-34s %10ld KiB\n", "peak RSS growth, check", grow_check);
    std::printf("all steps succeeded: %s\n", all_ok ? "yes" : "NO");

    std::error_code ec;
    fs::remove_all(root, ec);
    return all_ok ? 0 : 1;
}
