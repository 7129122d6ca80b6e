// DeviceInfo built against a temporary board: version files, the
// hardware-version script, the MAC address file, the device-data items.
#include "device/identity/device_info.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Settings = std::map<std::string, std::string>;

// What the board offers; std::nullopt leaves the file out.
struct Board {
    // The defaults describe a complete board, so a test changes just the one field it is about.
    std::optional<std::string> version = "1.2.3\n";
    std::optional<std::string> full_version = "1.2.3-20240101\n";
    // Settings of the hardware-version stand-in; std::nullopt: no script.
    std::optional<Settings> hwver = Settings{{"output", "HW-1\n"}};
    std::optional<std::string> wlan0_address = "02:ab:cd:ef:01:23\n";
    std::map<std::string, std::string> items = {{"SerialNumber", "SN-0001"},
                                                {"ProductCode", "PC-42"}};
};

class DeviceInfoTest : public ::testing::Test {
protected:
    // Lays the board out in dir_ and returns the paths that lead to it. It can be called again
    // within one test: what an earlier board left at the version, script and network paths is
    // removed first. The two identity files are not touched, so a test can plant something there
    // before or after the call.
    DeviceInfoSources Sources(const Board& board) {
        DeviceInfoSources s;
        s.version_file = dir_ / "VERSION";
        s.full_version_file = dir_ / "FULLVERSION";
        s.hardware_version_script = dir_ / testsupport::kHwverScript;
        // Short, because the cases with a hanging script have to run into this limit before they
        // can finish.
        s.hardware_version_timeout = std::chrono::milliseconds(300);
        s.net_class_dir = dir_ / "net/";
        s.serial_number_file = dir_ / ".serial_number";
        s.product_code_file = dir_ / ".product_code";
        Put(s.version_file, board.version);
        Put(s.full_version_file, board.full_version);
        // Without this, a board with no script would still find the one set up for the previous
        // case.
        std::filesystem::remove(s.hardware_version_script);
        if (board.hwver) {
            const testsupport::StandIn script(dir_.path(), testsupport::kHwverScript);
            for (const auto& [setting, value] : *board.hwver) {
                script.Set(setting, value);
            }
        }
        // The whole tree goes, so a board without an address has no wlan0 directory either.
        std::filesystem::remove_all(dir_ / "net");
        if (board.wlan0_address) {
            std::filesystem::create_directories(dir_ / "net/wlan0");
            WriteFile(dir_ / "net/wlan0/address", *board.wlan0_address);
        }
        // The items are captured by value, since the callback is used after the Board passed in
        // may be gone: Sources(Board{}) passes a temporary. A non-zero return stands for a failed
        // read, and the values must fit the buffer that the caller provides.
        s.get_item = [items = board.items](const char* key, char* out) {
            auto it = items.find(key);
            if (it == items.end()) {
                return -2;
            }
            std::strcpy(out, it->second.c_str());
            return 0;
        };
        return s;
    }

    // Removing first makes std::nullopt mean a missing file, even if an earlier case wrote one. An
    // empty string still creates an empty file, which the tests treat as a different case.
    static void Put(const std::string& path, const std::optional<std::string>& content) {
        std::filesystem::remove(path);
        if (content) {
            WriteFile(path, *content);
        }
    }

    TempDir dir_;
};

TEST_F(DeviceInfoTest, VersionsTakeTheFirstLineOrTheirFallback) {
    struct Case {
        std::optional<std::string> content;
        std::string version;
        std::string full_version;
    };
    // The two fallbacks differ, so mixing up the files would show. A file without any line gives
    // the fallback, but a first line that is empty counts as a version: "\n2.0.1\n" gives "" and
    // not "2.0.1".
    const Case cases[] = {
        {"2.0.1\nsecond line\n", "2.0.1", "2.0.1"},
        {"2.0.1", "2.0.1", "2.0.1"},
        {std::nullopt, "UnknownVersion", "UnknownFullVersion"},
        {"", "UnknownVersion", "UnknownFullVersion"},
        {"\n2.0.1\n", "", ""},
    };
    for (const auto& c : cases) {
        Board board;
        board.version = c.content;
        board.full_version = c.content;
        DeviceInfo info(Sources(board));
        EXPECT_EQ(info.Version(), c.version) << c.content.value_or("(missing)");
        EXPECT_EQ(info.FullVersion(), c.full_version) << c.content.value_or("(missing)");
    }
}

TEST_F(DeviceInfoTest, HardwareVersionIsTheScriptsFirstLineUpTo15Characters) {
    struct Case {
        const char* name;
        std::optional<Settings> script;
        std::string hwver;
    };
    // Of the 20 letters A to T the first 15 remain, ending in O, while exactly 15 pass uncut. The
    // exit status does not matter once a line was read, and neither does a missing line feed. An
    // empty line is a valid answer, whereas output on standard error alone counts as none.
    const Case cases[] = {
        {"two lines", Settings{{"output", "HW-1\nsecond\n"}}, "HW-1"},
        {"20 characters", Settings{{"output", "ABCDEFGHIJKLMNOPQRST\n"}}, "ABCDEFGHIJKLMNO"},
        {"15 characters", Settings{{"output", "ABCDEFGHIJKLMNO\n"}}, "ABCDEFGHIJKLMNO"},
        {"no line feed, status 3", Settings{{"output", "no-newline"}, {"status", "3"}},
         "no-newline"},
        {"empty line", Settings{{"output", "\n"}}, ""},
        {"standard error only", Settings{{"output", ""}, {"stderr", "complaint\n"}},
         "UnknownHardwareVersion"},
        {"missing", std::nullopt, "UnknownHardwareVersion"},
        // Past the timeout, even after a line: start-up must not wait for it.
        {"hangs", Settings{{"output", ""}, {"sleep", "300"}}, "UnknownHardwareVersion"},
        {"a line, then hangs", Settings{{"output", "HW-2\n"}, {"sleep", "300"}},
         "UnknownHardwareVersion"},
    };
    for (const auto& c : cases) {
        Board board;
        board.hwver = c.script;
        DeviceInfo info(Sources(board));
        EXPECT_EQ(info.HardwareVersion(), c.hwver) << c.name;
    }
}

TEST_F(DeviceInfoTest, IdentityFromDeviceDataAndMacAddress) {
    // Declared before the DeviceInfo so that lines logged during construction are captured too.
    LogCapture log;
    DeviceInfo info(Sources(Board{}));
    EXPECT_EQ(info.SerialNumber(), "SN-0001");
    EXPECT_EQ(info.ProductCode(), "PC-42");
    // The address file holds lower-case digits and a line feed; the result is upper-case and
    // trimmed. This form also goes into the UUID, so a change of case here would change the
    // identity of a board.
    EXPECT_EQ(info.MacAddress(), "02:AB:CD:EF:01:23");
    // SHA-1 of "SN-0001" + "02:AB:CD:EF:01:23" with version 5 and the variant.
    EXPECT_EQ(info.Uuid(), "80605e52-fe4d-537e-9c4d-e8cbd2357552");

    // One line each for product code, serial number, MAC address and UUID.
    EXPECT_EQ(log.Count("[DEV] ["), 4);
    EXPECT_TRUE(log.Contains("[info] [DEV] ["));
    EXPECT_TRUE(log.Contains("] Product Code is PC-42"));
    EXPECT_TRUE(log.Contains("] Serial Number is SN-0001"));
    EXPECT_TRUE(log.Contains("] MAC Address is 02:AB:CD:EF:01:23"));
    EXPECT_TRUE(log.Contains("] UUID is 80605e52-fe4d-537e-9c4d-e8cbd2357552"));

    // The same board gives the same UUID at every start.
    DeviceInfo again(Sources(Board{}));
    EXPECT_EQ(again.Uuid(), info.Uuid());
}

TEST_F(DeviceInfoTest, FallbacksSwitchToARandomUuid) {
    // The 4 that opens the third group marks a random UUID, and the first digit of the fourth
    // group, 8 to b, carries the variant. A name-based UUID has a 5 in place of the 4, so it
    // cannot match.
    const auto random_uuid = ::testing::MatchesRegex(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    {
        LogCapture log;
        Board board;
        // With no items the callback returns -2 for both keys, hence two error lines below.
        board.items.clear();
        DeviceInfo info(Sources(board));
        EXPECT_EQ(info.SerialNumber(), "UnknownSN");
        EXPECT_EQ(info.ProductCode(), "UnknownPC");
        EXPECT_EQ(log.Count("[error] [DEV] ["), 2);
        EXPECT_EQ(log.Count("] Get devinfo failed"), 2);
        EXPECT_THAT(info.Uuid(), random_uuid);
        DeviceInfo again(Sources(board));
        // Two boards without device data would otherwise share the UUID derived from the same
        // fallback texts, so even an unchanged board gets a new one from each DeviceInfo.
        EXPECT_NE(again.Uuid(), info.Uuid());
    }
    {
        LogCapture log;
        Board board;
        // Serial number and product code are still readable here: a missing MAC address alone is
        // enough to give up the derived UUID.
        board.wlan0_address.reset();
        DeviceInfo info(Sources(board));
        EXPECT_EQ(info.MacAddress(), "UnknownMACAddress");
        EXPECT_EQ(log.Count("] Cannot open file " + (dir_ / "net/wlan0/address")), 1);
        EXPECT_THAT(info.Uuid(), random_uuid);
    }
    {
        // An empty address file still counts as read.
        Board board;
        board.wlan0_address = "";
        DeviceInfo info(Sources(board));
        EXPECT_EQ(info.MacAddress(), "");
        // Index 14 is the version digit: eight digits and a hyphen take 0 to 8, four digits and a
        // hyphen take 9 to 13. A 5 shows that the UUID was derived from the serial number and the
        // empty address, not drawn at random.
        EXPECT_EQ(info.Uuid()[14], '5');
    }
}

TEST_F(DeviceInfoTest, IdentityFilesAreReplaced) {
    Board board;
    const DeviceInfoSources sources = Sources(board);
    // The old text is longer than "SN-0001", so overwriting it in place without truncation would
    // leave a visible tail.
    WriteFile(sources.serial_number_file, "AN-OLDER-AND-LONGER-SERIAL\n");
    DeviceInfo info(sources);
    info.WriteIdentityFiles();
    EXPECT_EQ(ReadFile(sources.serial_number_file), "SN-0001");
    EXPECT_EQ(ReadFile(sources.product_code_file), "PC-42");

    // One file that cannot be created does not keep the other from being written.
    DeviceInfoSources broken = sources;
    // The parent directory does not exist, so creating the file fails. The product code gets a new
    // name as well, because the file written by the first call would satisfy the last check by
    // itself.
    broken.serial_number_file = dir_ / "missing-dir/.serial_number";
    broken.product_code_file = dir_ / ".product_code2";
    LogCapture log;
    DeviceInfo(broken).WriteIdentityFiles();
    EXPECT_EQ(log.Count("[error] [DEV] ["), 1);
    EXPECT_TRUE(log.Contains("] Open file '" + broken.serial_number_file + "' failed."));
    EXPECT_EQ(ReadFile(broken.product_code_file), "PC-42");
}

// /tmp is writable by anyone: whatever was planted at an identity file's
// name, the file ends up a regular file of ours and nothing is written through
// a link. The mode is what the process creates files with, never wider.
TEST_F(DeviceInfoTest, IdentityFilesAreNeverWrittenThroughAPlantedLink) {
    struct Case {
        const char* name;
        bool victim_exists;  // the link points at an existing file, or at a new name
    };
    const Case cases[] = {{"link to an existing file", true}, {"dangling link", false}};
    // umask() can be read only by setting it, so the old value is put back at once. The setting
    // belongs to the whole process.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        const DeviceInfoSources sources = Sources(board);
        const std::string victim = dir_ / "victim";
        // The first case leaves the victim in place, and the second needs the name to be free for
        // its link to dangle.
        std::filesystem::remove(victim);
        if (c.victim_exists) {
            WriteFile(victim, "precious\n");
        }
        // Creating a symlink fails if the name is taken, and after the first case a regular file
        // sits there.
        std::filesystem::remove(sources.serial_number_file);
        std::filesystem::create_symlink(victim, sources.serial_number_file);

        LogCapture log;
        DeviceInfo(sources).WriteIdentityFiles();
        EXPECT_EQ(log.Count("[error]"), 0);
        // is_symlink looks at the name itself, while ReadFile below would follow a link and could
        // find the right text in the victim.
        EXPECT_FALSE(std::filesystem::is_symlink(sources.serial_number_file));
        EXPECT_EQ(ReadFile(sources.serial_number_file), "SN-0001");
        if (c.victim_exists) {
            EXPECT_EQ(ReadFile(victim), "precious\n");
        } else {
            // Writing through the dangling link would have created this file.
            EXPECT_FALSE(std::filesystem::exists(victim));
        }
        struct stat st {};
        ASSERT_EQ(::stat(sources.serial_number_file.c_str(), &st), 0);
        // The expected mode follows the mask of the environment: 022 gives 0644, 077 gives 0600.
        EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    }
    // Nothing is left beside the files.
    int leftovers = 0;
    // The trailing dot in the prefixes is what separates leftovers from results:
    // ".serial_number.x" is counted, ".serial_number" is not. rfind with position 0 tests for a
    // prefix.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        leftovers += entry.path().filename().string().rfind(".serial_number.", 0) == 0 ||
                     entry.path().filename().string().rfind(".product_code.", 0) == 0;
    }
    EXPECT_EQ(leftovers, 0);
}

// A name that cannot be replaced (a directory sits there) is a write failure
// of that file alone; nothing is left behind.
TEST_F(DeviceInfoTest, IdentityFileThatCannotBeReplacedIsReported) {
    Board board;
    const DeviceInfoSources sources = Sources(board);
    std::filesystem::remove(sources.serial_number_file);
    // A directory that is not empty can be neither unlinked nor replaced by renaming a file over
    // it.
    std::filesystem::create_directories(sources.serial_number_file + "/inside");
    LogCapture log;
    DeviceInfo(sources).WriteIdentityFiles();
    EXPECT_TRUE(log.Contains("] Write file '" + sources.serial_number_file + "' failed."));
    EXPECT_TRUE(std::filesystem::is_directory(sources.serial_number_file + "/inside"));
    // The product code is still written after the serial number has failed.
    EXPECT_EQ(ReadFile(sources.product_code_file), "PC-42");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".serial_number.", 0), 0u) << entry.path();
    }
}

TEST(FormatLocalTime, FollowsTheTimeZoneSetting) {
    const char* saved = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    struct Case {
        const char* tz;
        const char* offset;
    };
    // The sign in a POSIX TZ value counts hours west of Greenwich, opposite to what %z prints:
    // XXX-3 is three hours east and gives +0300, YYY+5:30 gives -0530. tzset() makes each new
    // setting take effect.
    for (const Case& c :
         {Case{"UTC0", "+0000"}, Case{"XXX-3", "+0300"}, Case{"YYY+5:30", "-0530"}}) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(DeviceInfo::FormatLocalTime("%z"), c.offset) << c.tz;
        // Fourteen digits without separators: "20" and twelve more, the year being taken to lie in
        // this century.
        EXPECT_THAT(DeviceInfo::FormatLocalTime("%Y%m%d%H%M%S"),
                    ::testing::MatchesRegex("20[0-9]{12}"));
    }
    // An unset TZ and an empty one mean different things, so it is restored to whichever state it
    // had. Later tests in this process would otherwise run in the last zone of the loop.
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(DeviceInfo::FormatLocalTime(""), "");
}

}  // namespace
