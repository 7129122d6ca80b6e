// Scratch space for tests: a fresh directory below $SYSTEM_MGMT_TEST_SCRATCH
// (set by CTest to the build tree), removed with everything in it at the end
// of the test.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Root for scratch files of this test process.
std::filesystem::path ScratchRoot();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace testsupport
