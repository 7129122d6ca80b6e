// The file helpers on a scratch directory: what each leaves on disk when it
// succeeds and when it fails, links planted at the names, and the one rule
// for directory syncs.
#include "base/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission
// bits with setuid, setgid and sticky. A path that cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

mode_t Umask() {
    // The umask can be read only by setting it, so it is cleared and put back at once. It belongs
    // to the whole process: a file created by another thread between the two calls would get no
    // mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order; sorting makes two listings comparable with a plain ==.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirectoryOf, Table) {
    // A bare name lies in "." and an entry of the root in "/", so the result can be opened as a
    // directory in both cases.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/a/b/c", "/a/b"}};
    for (const auto& [path, dir] : cases) {
        EXPECT_EQ(DirectoryOf(path), dir) << path;
    }
}

// procfs cannot sync a directory (EINVAL): that counts as done, like any
// directory that was synced; a path that is no directory does not.
TEST(SyncDirectory, OneRuleForEveryCaller) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    // The number is the errno value returned, 0 meaning done.
    const std::pair<std::string, int> cases[] = {{dir.path().string(), 0},
                                                 {"/proc/self", 0},
                                                 {dir / "missing", ENOENT},
                                                 {dir / "file", ENOTDIR}};
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(SyncDirectory(path), expected) << path;
    }
}

TEST(ReplaceFile, Outcomes) {
    struct Case {
        const char* what;
        // Runs after "victim" is written and before the first listing, so whatever it plants
        // counts as already there.
        std::function<void(const TempDir&)> setup;
        std::string target;  // relative to the scratch directory
        bool durable;
        ReplaceFileResult expected;
        const char* error_prefix;  // of *error on failure
    };
    const Case cases[] = {
        {"new file", [](const TempDir&) {}, "record", false, ReplaceFileResult::kOk, ""},
        {"old content replaced, durably",
         [](const TempDir& d) { WriteFile(d / "record", "a much longer old content"); }, "record",
         true, ReplaceFileResult::kOk, ""},
        {"link at the name replaced, its target untouched",
         [](const TempDir& d) { fs::create_symlink(d / "victim", d / "record"); }, "record", true,
         ReplaceFileResult::kOk, ""},
        {"directory missing", [](const TempDir&) {}, "gone/record", false,
         ReplaceFileResult::kOpenFailed, "create: No such file or directory"},
        {"a directory at the name", [](const TempDir& d) { fs::create_directory(d / "record"); },
         "record", false, ReplaceFileResult::kWriteFailed, "rename: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "victim", "precious");
        c.setup(dir);
        // Taken after setup, so any difference from the later listing was made by ReplaceFile.
        const std::vector<std::string> before = Names(dir.path());
        ReplaceFileOptions options;
        options.durable = c.durable;
        options.mode = 0640;
        std::string error;
        // The target is joined to the scratch directory, so "gone/record" names a parent that does
        // not exist, which makes creating the fresh file fail before anything is written.
        EXPECT_EQ(ReplaceFile(dir / c.target, "20240101120000", options, &error), c.expected);
        EXPECT_EQ(ReadFile(dir / "victim"), "precious");
        if (c.expected == ReplaceFileResult::kOk) {
            EXPECT_TRUE(error.empty()) << error;
            // is_symlink looks at the name itself. Together with the victim's unchanged content it
            // shows that the link was replaced and not written through.
            EXPECT_FALSE(fs::is_symlink(dir / c.target));
            EXPECT_EQ(ReadFile(dir / c.target), "20240101120000");
            // The requested 0640 passes through the umask: 022 leaves 0640, 077 leaves 0600.
            EXPECT_EQ(ModeOf(dir / c.target), 0640 & ~Umask());
        } else {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            // For "rename: " the system's own message after it is left open.
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        }
        // No fresh file is left beside the target.
        std::vector<std::string> after = Names(dir.path());
        // The listing grows only if the name was free: {victim} becomes {record, victim}, 1 to 2.
        // Replacing a file or a link keeps the same names, and a failure must too, so a leftover
        // temporary file shows up in either branch.
        if (c.expected == ReplaceFileResult::kOk && before.size() < after.size()) {
            EXPECT_EQ(after.size(), before.size() + 1);  // the target itself, new
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(CopyFile, Outcomes) {
    const std::string content(10000, 'c');
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> setup;  // beside a 0640 "source" of 10000 bytes
        std::string from, to;
        std::function<void(CopyOptions&)> configure;
        CopyStep step;
        int error;
        // "c" stands for the full 10000-byte source content; any other text is compared literally.
        // For a refused link it is the content of the file the link points to.
        const char* target_after;  // content, or nullptr: no target at all
        // Read only in the rows whose target_after is "c"; the others carry 0.
        mode_t mode;               // of a copied target
    };
    // Changes nothing, so these rows also pin the defaults: refuse an existing target and take the
    // mode from the source.
    auto exclusive = [](CopyOptions&) {};
    auto overwrite = [](CopyOptions& o) {
        o.exclusive = false;
        o.mode = 0600;
    };
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
    // The case would hang, not just fail, if the source were opened that way.
    auto fifo = [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); };
    const Case cases[] = {
        {"new copy keeps the source's mode", [](const TempDir&) {}, "source", "copy", exclusive,
         CopyStep::kDone, 0, "c", 0640},
        {"new copy, durable", [](const TempDir&) {}, "source", "copy",
         [](CopyOptions& o) { o.durable = true; }, CopyStep::kDone, 0, "c", 0640},
        {"existing target stays untouched",
         [](const TempDir& d) { WriteFile(d / "copy", "older copy"); }, "source", "copy", exclusive,
         CopyStep::kOpenTarget, EEXIST, "older copy", 0},
        {"link at a new target is not followed",
         [](const TempDir& d) { fs::create_symlink(d / "victim", d / "copy"); }, "source", "copy",
         exclusive, CopyStep::kOpenTarget, EEXIST, "precious", 0},
        {"overwrite truncates and narrows an old target",
         [](const TempDir& d) {
             // The old target is longer than the source (20000 against 10000 bytes) and open to
             // everyone, so a missing truncation would leave a tail of 'o' and a missing mode
             // change would leave 0777.
             WriteFile(d / "copy", std::string(20000, 'o'));
             fs::permissions(d / "copy", fs::perms::all);
         },
         "source", "copy", overwrite, CopyStep::kDone, 0, "c", 0600},
        {"overwrite refuses a link",
         [](const TempDir& d) { fs::create_symlink(d / "victim", d / "copy"); }, "source", "copy",
         overwrite, CopyStep::kOpenTarget, ELOOP, "precious", 0},
        {"source missing", [](const TempDir&) {}, "missing", "copy", exclusive,
         CopyStep::kOpenSource, ENOENT, nullptr, 0},
        {"source is a directory", [](const TempDir& d) { fs::create_directory(d / "dir"); }, "dir",
         "copy", exclusive, CopyStep::kNotRegular, EISDIR, nullptr, 0},
        {"source is a FIFO without a writer", fifo, "fifo", "copy", overwrite,
         CopyStep::kNotRegular, EINVAL, nullptr, 0},
        {"source one byte over the limit", [](const TempDir&) {}, "source", "copy",
         [](CopyOptions& o) { o.max_bytes = 9999; }, CopyStep::kTooLong, EFBIG, nullptr, 0},
        {"source exactly at the limit", [](const TempDir&) {}, "source", "copy",
         [](CopyOptions& o) { o.max_bytes = 10000; }, CopyStep::kDone, 0, "c", 0640},
        {"target directory missing", [](const TempDir&) {}, "source", "no/copy", exclusive,
         CopyStep::kOpenTarget, ENOENT, nullptr, 0},
    };
    const mode_t umask = Umask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "source", content);
        // Sets exactly 0640, whatever mode the umask gave the new file, because the copied mode is
        // checked against it.
        fs::permissions(dir / "source",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        WriteFile(dir / "victim", "precious");
        c.setup(dir);
        CopyOptions options;
        c.configure(options);

        const CopyResult result = CopyFile(dir / c.from, dir / c.to, options);
        EXPECT_EQ(result.step, c.step);
        EXPECT_EQ(result.error, c.error);
        // ok() has to agree with the step in every row, failures included.
        EXPECT_EQ(result.ok(), c.step == CopyStep::kDone);
        EXPECT_EQ(ReadFile(dir / "victim"), "precious");
        // When a link still stands at the target name, the content to check is that of the file
        // behind it, which must still read "precious".
        const std::string target = fs::is_symlink(dir / c.to) ? dir / "victim" : dir / c.to;
        if (c.target_after == nullptr) {
            EXPECT_FALSE(fs::exists(dir / c.to));
        } else if (std::string(c.target_after) == "c") {
            // Compared as a bool so that a mismatch does not print two 10000-byte strings.
            EXPECT_TRUE(ReadFile(target) == content);
            EXPECT_EQ(result.copied, 10000);
            // A new target's mode is cut by the umask, while an overwritten one gets its mode
            // exactly: masking with 07777 removes nothing from 0600.
            EXPECT_EQ(ModeOf(target), c.mode & (options.exclusive ? ~umask : 07777));
        } else {
            EXPECT_EQ(ReadFile(target), c.target_after);
        }
    }
}

// Progress after each chunk; a source that grows while it is copied fails
// the copy, and a new target is removed again, not left as a partial copy.
TEST(CopyFile, ProgressPerChunkAndASourceThatGrows) {
    TempDir dir;
    WriteFile(dir / "source", std::string(10000, 's'));
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    CopyOptions options;
    // 10000 bytes in chunks of 4096 take three rounds of 4096, 4096 and 1808 bytes, hence the
    // running totals 4096, 8192 and 10000.
    options.chunk_bytes = 4096;
    options.progress = [&](std::int64_t copied, std::int64_t length) {
        reports.emplace_back(copied, length);
    };
    ASSERT_TRUE(CopyFile(dir / "source", dir / "copy", options).ok());
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{
        {4096, 10000}, {8192, 10000}, {10000, 10000}};
    EXPECT_EQ(reports, expected);

    // Appends during the copy: after the first chunk the source already holds 10000 + 8192 = 18192
    // bytes, so there is more to read than the length taken at the start.
    options.progress = [&](std::int64_t, std::int64_t) {
        std::ofstream(dir / "source", std::ios::app) << std::string(8192, 'g');
    };
    // Needs a fresh name, since "copy" exists by now and the default options would refuse it with
    // EEXIST.
    const CopyResult grown = CopyFile(dir / "source", dir / "grown", options);
    EXPECT_EQ(grown.step, CopyStep::kSourceGrew);
    EXPECT_EQ(grown.error, EIO);
    // The length reported is the one from the start of the copy, not the grown size.
    EXPECT_EQ(grown.length, 10000);
    EXPECT_FALSE(fs::exists(dir / "grown"));
}

TEST(ReadFirstLine, Table) {
    struct Case {
        const char* what;
        // An empty string creates an empty file, which is a different outcome from having no file.
        const char* content;  // nullptr: no file
        FirstLineResult result;
        const char* line;
    };
    const Case cases[] = {
        {"two lines", "1.2.3\nsecond\n", FirstLineResult::kRead, "1.2.3"},
        {"no line feed", "02:ab:cd", FirstLineResult::kRead, "02:ab:cd"},
        {"an empty first line", "\nsecond", FirstLineResult::kRead, ""},
        {"carriage return kept", "v1\r\n", FirstLineResult::kRead, "v1\r"},
        {"empty file", "", FirstLineResult::kEmpty, ""},
        {"no file", nullptr, FirstLineResult::kCannotOpen, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.content) {
            WriteFile(dir / "f", c.content);
        }
        // The preset text shows whether the output was written: an empty file clears it, while a
        // file that cannot be opened leaves it alone.
        std::string line = "untouched";
        EXPECT_EQ(ReadFirstLine(dir / "f", &line), c.result);
        EXPECT_EQ(line, c.line);
    }
}

}  // namespace
