/*
 * Installs a copy of a board script in a directory and talks to it through plain files in a folder
 * beside it: Set and Clear change its settings, Read and Calls return what was recorded. Nothing
 * is cached, so each query sees the files as they are then.
 */
#include "support/stand_in.h"

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace testsupport {

StandIn::StandIn(const fs::path& dir, const std::string& name)
    : path_((dir / name).string()), control_(path_ + ".d") {
    fs::copy_file(fs::path(SM_BOARD_BIN) / name, path_, fs::copy_options::overwrite_existing);
    fs::permissions(path_, fs::perms::owner_all);
    fs::remove_all(control_);
    fs::create_directories(control_);
}

std::string StandIn::operator/(const std::string& entry) const {
    return (control_ / entry).string();
}

void StandIn::Set(const std::string& setting, const std::string& value) const {
    WriteFile(*this / setting, value);
}

void StandIn::Clear(const std::string& setting) const {
    fs::remove(*this / setting);
}

bool StandIn::Has(const std::string& entry) const {
    return fs::exists(*this / entry);
}

std::string StandIn::Read(const std::string& record) const {
    return Has(record) ? ReadFile(*this / record) : std::string();
}

// Each argument ends in a zero byte and each run in a newline: a, zero, b, zero, newline gives
// {{a, b}}. Empty text gives no calls.
std::vector<std::vector<std::string>> StandIn::Calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::string arg;
    for (char c : Read("calls")) {
        if (c == '\n') {
            calls.emplace_back();
        } else if (c == '\0') {
            calls.back().push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    calls.pop_back();  // the unended tail: a run still writing its line
    return calls;
}

std::vector<std::string> StandIn::LastCall() const {
    const auto calls = Calls();
    return calls.empty() ? std::vector<std::string>() : calls.back();
}

}  // namespace testsupport
