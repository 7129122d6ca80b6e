// The stand-ins of the board's scripts (tests/sandbox/board_bin, described in
// each script's header), copied into a test's directory. A stand-in reads its
// settings from files in its control folder "<script>.d" and records there
// what it was asked; the same scripts serve the e2e tests and the demo board.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kHwverScript[] = "hwver.sh";
inline constexpr char kCollectionScript[] = "sysinfoCollection.sh";
inline constexpr char kUpgradeScript[] = "systemUpgrade.sh";

class StandIn {
public:
    // Copies the stand-in `name` to dir/name, executable, with an empty
    // control folder.
    StandIn(const std::filesystem::path& dir, const std::string& name);

    const std::string& path() const { return path_; }
    // Path of a setting or record in the control folder.
    std::string operator/(const std::string& entry) const;

    // A marker (empty) or a value.
    void Set(const std::string& setting, const std::string& value = "") const;
    void Clear(const std::string& setting) const;
    bool Has(const std::string& entry) const;
    // A record's text, "" when there is none.
    std::string Read(const std::string& record) const;
    // The arguments of every run so far, oldest first; of the latest ({}
    // before the first).
    std::vector<std::vector<std::string>> Calls() const;
    std::vector<std::string> LastCall() const;

private:
    std::string path_;
    std::filesystem::path control_;
};

}  // namespace testsupport
