/*
 * Makes a uniquely named directory per TempDir below a common root and removes it on destruction,
 * with helpers that write and read whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

std::filesystem::path ScratchRoot() {
    const char* env = std::getenv("SYSTEM_MGMT_TEST_SCRATCH");
    // An empty variable counts as unset.
    std::filesystem::path root = env && *env ? env : std::filesystem::current_path() / "scratch";
    std::filesystem::create_directories(root);
    return root;
}

TempDir::TempDir() {
    std::string tmpl = (ScratchRoot() / "t-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
