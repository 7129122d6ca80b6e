// Arbitrary bytes as the firmware description stored by an earlier check:
// the start-up clean-up reads it, takes the image it names and removes every
// other image of the upgrade directory. It must neither crash nor remove
// anything but ".bin" files of that directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "upgrade/upgrade_managememt.h"

namespace {

namespace fs = std::filesystem;

const UpgradePaths& Paths() {
    static const UpgradePaths paths = [] {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : ".") + "/desc-XXXXXX";
        const char* dir = ::mkdtemp(&pattern[0]);
        if (dir == nullptr) {
            std::abort();
        }
        UpgradePaths p;
        p.tmp_dir = std::string(dir) + "/tmp_upgrade";
        p.desc_file = p.tmp_dir + "/remote_firmware_desc.json";
        p.full_version_file = std::string(dir) + "/FULLVERSION";
        p.upgrade_script = std::string(dir) + "/none.sh";
        p.install_lock_file = std::string(dir) + "/upgrade.lock";
        fs::create_directories(p.tmp_dir + "/sub");
        std::ofstream(std::string(dir) + "/outside.bin") << "x";
        return p;
    }();
    return paths;
}

void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const UpgradePaths& paths = Paths();
    std::ofstream(paths.desc_file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Touch(paths.tmp_dir + "/V1.bin");
    Touch(paths.tmp_dir + "/sub/V2.bin");
    { UpgradeManagememt manager("fuzz", paths); }
    // Only images directly inside the directory may go; never the
    // description, a subdirectory's file or anything outside.
    const fs::path root = fs::path(paths.tmp_dir).parent_path();
    if (!fs::exists(paths.desc_file) || !fs::exists(paths.tmp_dir + "/sub/V2.bin") ||
        !fs::exists(root / "outside.bin")) {
        std::abort();
    }
    return 0;
}
