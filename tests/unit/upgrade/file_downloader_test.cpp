/*
 * Tests downloads on two levels. The OnTransferProgress tests call the progress callback directly
 * on a fake clock, which makes the stall watchdog, the deadline and the report rate exact to the
 * second. The DownloadTest tests run whole transfers from a local HTTP server or a local path and
 * compare the bytes on disk with a known image. The resume tests feed what a first attempt leaves,
 * a partial file and the server's validator, into a second attempt. The last test covers the file
 * that stores such resume data.
 */
#include "upgrade/file_downloader.h"
#include "upgrade/resume_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "support/fake_clock.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Report {
    double percent, now, total;
};

// Records every progress report of a transfer.
struct Recorder {
    std::vector<Report> reports;
    // The returned function holds a pointer to this recorder, so the recorder must stay in place
    // until the transfer has ended.
    ProgressFunction fn() {
        return [this](double p, double n, double t) { reports.push_back({p, n, t}); };
    }
};

std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The second term shifts the bytes by one with each block of 4096: byte 0 is 0 and byte
        // 4096 is 1. Without it all blocks would be equal, and a block written twice or in the
        // wrong place would go unnoticed.
        s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    }
    return s;
}

TEST(OnTransferProgress, WatchdogAndReportTable) {
    struct Case {
        const char* what;
        std::int64_t last_bytes, last_change, last_report;
        std::int64_t now, total, now_bytes;
        bool with_function;
        int expect_ret;
        int expect_reports;
    };
    // The watchdog fires only when more than the timeout has passed: 1031 - 1000 = 31 aborts, 1030
    // - 1000 = 30 does not. A report needs new bytes, a known total, a progress function and a
    // second other than that of the last report.
    const Case cases[] = {
        {"unchanged 31 s after the last change aborts", 500, 1000, 0, 1031, 1000, 500, true, 1, 0},
        {"unchanged 30 s after the last change goes on", 500, 1000, 0, 1030, 1000, 500, true, 0, 0},
        {"nothing since the start for 31 s aborts", 0, 1000, 0, 1031, 0, 0, true, 1, 0},
        {"new bytes without a total: no report", 0, 1000, 0, 1001, 0, 10, true, 0, 0},
        {"new bytes, total known: report", 0, 1000, 0, 1001, 1000, 250, true, 0, 1},
        {"new bytes in the second of the last report: none", 0, 1000, 1001, 1001, 1000, 250, true,
         0, 0},
        {"no progress function", 0, 1000, 0, 1001, 1000, 250, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        testsupport::FakeClock clock;
        clock.Advance(std::chrono::seconds(c.now));  // steady seconds
        TransferProgress r(clock);
        if (c.with_function) {
            r.progress = rec.fn();
        }
        r.timeout = 30;
        r.last_bytes = c.last_bytes;
        r.last_change_second = c.last_change;
        r.last_report_second = c.last_report;

        // The arguments follow libcurl's transfer callback: total and current download bytes, then
        // the same for an upload, which is zero here. A result other than 0 makes libcurl abort
        // the transfer.
        EXPECT_EQ(FileDownloader::OnTransferProgress(&r, c.total, c.now_bytes, 0, 0), c.expect_ret);
        ASSERT_EQ(static_cast<int>(rec.reports.size()), c.expect_reports);
        // New bytes restart the watchdog even when no report is made, as in the cases without a
        // total or a progress function.
        if (c.now_bytes != c.last_bytes) {
            EXPECT_EQ(r.last_bytes, c.now_bytes);
            EXPECT_EQ(r.last_change_second, c.now);
        }
        if (c.expect_reports) {
            // For the reporting case this is 100 * 250 / 1000 = 25 percent.
            EXPECT_DOUBLE_EQ(rec.reports[0].percent, 100.0 * c.now_bytes / c.total);
            EXPECT_DOUBLE_EQ(rec.reports[0].now, c.now_bytes);
            EXPECT_DOUBLE_EQ(rec.reports[0].total, c.total);
            EXPECT_EQ(r.last_report_second, c.now);
        }
    }
}

TEST(OnTransferProgress, AtMostOneReportPerSecondAndOnlyOnNewBytes) {
    testsupport::FakeClock clock;
    clock.Advance(std::chrono::seconds(5000));  // steady seconds
    Recorder rec;
    TransferProgress r(clock);
    r.progress = rec.fn();
    r.timeout = 30;
    r.last_change_second = 5000;

    std::int64_t bytes = 0;
    for (int second = 0; second < 3; ++second) {
        for (int call = 0; call < 4; ++call) {
            // The first of the four calls in each second makes the report and the other three are
            // swallowed. The byte count is 100, 500 and 900 at those first calls, which are the
            // values expected below.
            bytes += 100;
            EXPECT_EQ(FileDownloader::OnTransferProgress(&r, 10000, bytes, 0, 0), 0);
        }
        clock.Advance(std::chrono::seconds(1));
    }
    // A new second without new bytes: no report.
    EXPECT_EQ(FileDownloader::OnTransferProgress(&r, 10000, bytes, 0, 0), 0);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(rec.reports[0].now, 100);
    EXPECT_DOUBLE_EQ(rec.reports[1].now, 500);
    EXPECT_DOUBLE_EQ(rec.reports[2].now, 900);
}

// The deadline bounds the whole transfer whatever the bytes do: new bytes
// every second keep the stall watchdog quiet but not the deadline.
TEST(OnTransferProgress, DeadlineTable) {
    struct Case {
        const char* what;
        std::int64_t deadline, now, now_bytes;
        int expect_ret;
    };
    // The deadline is inclusive: second 1059 still passes and second 1060 aborts. A deadline of 0
    // means none.
    const Case cases[] = {
        {"new bytes a second before the deadline", 1060, 1059, 600, 0},
        {"new bytes at the deadline", 1060, 1060, 600, 1},
        {"new bytes past the deadline", 1060, 5000, 600, 1},
        {"no deadline, new bytes a day later", 0, 1000 + 86400, 600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeClock clock;
        clock.Advance(std::chrono::seconds(c.now));  // steady seconds
        TransferProgress r(clock);
        r.timeout = 30;
        r.last_bytes = 500;
        // The last change lies one second back, well inside the timeout of 30, so an abort in this
        // test can only come from the deadline.
        r.last_change_second = c.now - 1;
        r.deadline_second = c.deadline;
        EXPECT_EQ(FileDownloader::OnTransferProgress(&r, 1000, c.now_bytes, 0, 0), c.expect_ret);
    }
}

class DownloadTest : public ::testing::Test {
protected:
    HttpTestServer server_;
    TempDir out_;
    // The 17 extra bytes leave a last piece that is not a full block, so a lost or padded tail
    // shows up in the comparison.
    const std::string image_ = Pattern(3 * 1024 * 1024 + 17);

    void SetUp() override { WriteFile(server_.root() + "/fw.bin", image_); }
};

TEST_F(DownloadTest, CompleteBodyInEveryServingMode) {
    struct Case {
        const char* mode;
        bool expect_reports;
    };
    // The mode is part of the URL and selects how the server sends the same file. Without a length
    // there is no percentage to compute, so that transfer succeeds without a single report.
    for (const Case& c : {Case{"normal", true}, Case{"redirect", true}, Case{"nolength", false}}) {
        SCOPED_TRACE(c.mode);
        Recorder rec;
        FileDownloader d("test");
        const std::string dest = out_ / (std::string(c.mode) + ".bin");
        ASSERT_EQ(d.Download(server_.Url(c.mode, "fw.bin"), dest, rec.fn(), 30), kDownloadOk);
        EXPECT_TRUE(ReadFile(dest) == image_);
        EXPECT_EQ(!rec.reports.empty(), c.expect_reports);
        double last = 0;
        for (const auto& r : rec.reports) {
            EXPECT_DOUBLE_EQ(r.total, image_.size());
            // Strictly rising, since a report is made only when new bytes have arrived.
            EXPECT_GT(r.percent, last);
            EXPECT_LE(r.percent, 100.0);
            last = r.percent;
        }
    }
}

// An HTTP error status does not fail the transfer. kDownloadOk therefore says only that a body was
// stored, and a caller has to check the content to know that it is the file asked for.
TEST_F(DownloadTest, ErrorPageIsStoredAsTheBody) {
    FileDownloader d("test");
    const std::string dest = out_ / "page.bin";
    EXPECT_EQ(d.Download(server_.Url("error", "fw.bin"), dest, nullptr, 30), kDownloadOk);
    EXPECT_NE(ReadFile(dest).find("404 Not Found"), std::string::npos);
}

TEST_F(DownloadTest, StalledTransferIsAbortedWithTwoAndKeepsThePart) {
    FileDownloader d("test");
    const std::string dest = out_ / "stalled.bin";
    // A short watchdog keeps this fast; the service's 30 s runs in the slow set.
    EXPECT_EQ(d.Download(server_.Url("stall", "fw.bin") + "?bytes=65536", dest, nullptr, 1),
              kDownloadAborted);
    // The part that arrived before the stall stays on disk, which is what a later attempt can
    // resume from.
    EXPECT_EQ(std::filesystem::file_size(dest), 65536u);
}

TEST_F(DownloadTest, FailuresGiveOne) {
    // A free port has no listener, so the connection is refused at once instead of timing out.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/normal/fw.bin";
    struct Case {
        const char* what;
        std::string url, dest;
    };
    // A source without a URL scheme is taken as a local path. Problems with the source and with
    // the destination give the same result, over HTTP and for local copies alike.
    const Case cases[] = {
        {"output not writable", server_.Url("normal", "fw.bin"), out_ / "no/such/dir/fw.bin"},
        {"connection refused", refused, out_ / "refused.bin"},
        {"local source missing", out_ / "missing.bin", out_ / "copy.bin"},
        {"local source is a directory", out_.path().string(), out_ / "copy.bin"},
        {"local destination not writable", server_.root() + "/fw.bin", out_ / "no/dir/copy.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileDownloader d("test");
        EXPECT_EQ(d.Download(c.url, c.dest, nullptr, 30), kDownloadFailed);
    }
}

TEST_F(DownloadTest, LocalPathIsCopiedWithFinalHundredPercent) {
    Recorder rec;
    FileDownloader d("test");
    const std::string dest = out_ / "copy.bin";
    ASSERT_EQ(d.Download(server_.root() + "/fw.bin", dest, rec.fn(), 30), kDownloadOk);
    EXPECT_TRUE(ReadFile(dest) == image_);
    // The local copy reads blocks of 4096 bytes and reports the first one. The closing report
    // comes whatever the limit of one per second says, so a fast copy still ends at 100 percent.
    ASSERT_GE(rec.reports.size(), 2u);  // the first chunk and the closing report
    EXPECT_DOUBLE_EQ(rec.reports.front().now, 4096);
    EXPECT_DOUBLE_EQ(rec.reports.back().percent, 100.0);
    EXPECT_DOUBLE_EQ(rec.reports.back().now, image_.size());
    EXPECT_DOUBLE_EQ(rec.reports.back().total, image_.size());

    // A file:// URL takes the same local path.
    const std::string via_curl = out_ / "curl.bin";
    ASSERT_EQ(d.Download("file://" + server_.root() + "/fw.bin", via_curl, nullptr, 30),
              kDownloadOk);
    EXPECT_TRUE(ReadFile(via_curl) == image_);
}

TEST_F(DownloadTest, EmptyLocalSourceGivesEmptyDestination) {
    Recorder rec;
    FileDownloader d("test");
    WriteFile(out_ / "empty.bin", "");
    // The old content must be gone afterwards: an empty source still truncates the destination.
    // Unlike for other local copies, there is no closing report.
    WriteFile(out_ / "dest.bin", "old content");
    EXPECT_EQ(d.Download(out_ / "empty.bin", out_ / "dest.bin", rec.fn(), 30), kDownloadOk);
    EXPECT_EQ(std::filesystem::file_size(out_ / "dest.bin"), 0u);
    EXPECT_TRUE(rec.reports.empty());
}

}  // namespace

namespace {

// The limit stops the transfer at the first byte past it, so no more than
// the limit ever reaches the disk; exactly the limit is a complete transfer.
// Past the limit is a wrong size, told apart from a failed transfer.
TEST_F(DownloadTest, TransferPastTheByteLimitFails) {
    const std::int64_t size = static_cast<std::int64_t>(image_.size());
    struct Case {
        const char* what;
        std::string url;
        std::int64_t limit;
        int expect;
    };
    const std::string local = server_.root() + "/fw.bin";
    // The limit is inclusive, for HTTP and local sources alike. Zero is a real limit that allows
    // no byte, not a way to say unlimited. The case without a length can only be caught by
    // counting the bytes as they arrive.
    const Case cases[] = {
        {"http, one byte short of the body", server_.Url("normal", "fw.bin"), size - 1,
         kDownloadTooLong},
        {"http without a length, half the body", server_.Url("nolength", "fw.bin"), size / 2,
         kDownloadTooLong},
        {"http, limit zero", server_.Url("normal", "fw.bin"), 0, kDownloadTooLong},
        {"http, exactly the body", server_.Url("normal", "fw.bin"), size, kDownloadOk},
        {"local, one byte short", local, size - 1, kDownloadTooLong},
        {"local, exactly the file", local, size, kDownloadOk},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = out_ / ("limited" + std::to_string(++n));
        DownloadLimits limits;
        limits.max_bytes = c.limit;
        EXPECT_EQ(FileDownloader("test").Download(c.url, dest, nullptr, 30, limits), c.expect);
        // A transfer refused early may leave no file at all; the error code keeps file_size from
        // throwing, and the size is then not checked.
        std::error_code ec;
        const auto written = std::filesystem::file_size(dest, ec);
        if (!ec) {
            EXPECT_LE(static_cast<std::int64_t>(written), c.limit);
        }
        if (c.expect == kDownloadOk) {
            EXPECT_TRUE(ReadFile(dest) == image_);
        }
    }
}

// A FIFO without a writer would block the open, a device would never end;
// behind a file:// URL too (libcurl would block where no watchdog runs).
TEST_F(DownloadTest, LocalSourceMustBeARegularFile) {
    const std::string fifo = out_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/null would end at once and look like a valid empty file, so the refusal has to rest on
    // the file type and not on how the read goes.
    for (const std::string& source : {fifo, "file://" + fifo, std::string("/dev/zero"),
                                      std::string("file:///dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(source);
        const std::string dest = out_ / "copy.bin";
        EXPECT_EQ(FileDownloader("test").Download(source, dest, nullptr, 30), kDownloadFailed);
        // The source is checked before the destination is created, so a refused source leaves
        // nothing behind.
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
}

// A server that holds the body half-way: only the overall deadline, on the
// test's clock, ends the transfer.
TEST_F(DownloadTest, DeadlineEndsAHeldTransfer) {
    testsupport::FakeClock clock;
    DownloadLimits limits;
    limits.deadline_seconds = 60;
    int result = -1;
    std::thread transfer([&] {
        // The stall timeout of 1e9 seconds takes the watchdog out of play. The result is read only
        // after the join, so it needs no lock.
        result =
            FileDownloader("test", clock)
                .Download(server_.Url("gate", "fw.bin"), out_ / "held.bin", nullptr, 1e9, limits);
    });
    // The clock may move only once the server has logged the request; then the transfer is under
    // way and the deadline passes while the body is held.
    const bool held = testsupport::WaitFor(
        [&] { return server_.RequestLog().find("GET /gate/") != std::string::npos; });
    if (!held) {
        // If the request was never seen, this opens the gate so that a late transfer can finish
        // and the join below does not hang.
        FileDownloader("open").Download(server_.Url("open", "x"), out_ / "open", nullptr, 30);
    }
    clock.Advance(std::chrono::seconds(60));
    transfer.join();
    // Asserted only after the join: leaving the test with a joinable thread would terminate the
    // program.
    ASSERT_TRUE(held);
    EXPECT_EQ(result, kDownloadAborted);
    EXPECT_LT(std::filesystem::file_size(out_ / "held.bin"), image_.size());
}

}  // namespace

namespace {

// A transfer dropped half-way continues from its bytes when the server still
// names the same file; a server that ignores ranges, or whose file changed
// since, starts over. Either way the whole body is what ends on disk.
TEST_F(DownloadTest, DroppedTransferResumesOrStartsOver) {
    struct Case {
        const char* what;
        const char* query;
        bool expect_kept;
    };
    const Case cases[] = {
        {"ranges honoured", "?drop=0.5", true},
        {"ranges ignored", "?drop=0.5&norange=1", false},
        {"ETag changed between attempts", "?drop=0.5&etag=change", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One file per case: the server drops each path's first response.
        const std::string name = "fw" + std::to_string(++n) + ".bin";
        WriteFile(server_.root() + "/" + name, image_);
        const std::string url = server_.Url("normal", name) + c.query;
        const std::string dest = out_ / name;

        DownloadResume first;
        EXPECT_EQ(FileDownloader("test").Download(url, dest, nullptr, 30, {}, &first),
                  kDownloadFailed);
        const std::int64_t part = static_cast<std::int64_t>(std::filesystem::file_size(dest));
        // The image has 3145745 bytes, so a drop at one half leaves 1572872, rounded down.
        EXPECT_EQ(part, static_cast<std::int64_t>(image_.size() / 2));
        EXPECT_EQ(first.kept, 0);
        // The validator is handed out even though the transfer failed; without it the next attempt
        // could not show that the server still has the same file.
        ASSERT_FALSE(first.server_validator.empty());

        DownloadResume again;
        // The caller supplies both the offset and the validator; the downloader reports in kept
        // how many of those bytes it really used, 0 when it started over.
        again.offset = part;
        again.validator = first.server_validator;
        Recorder rec;
        ASSERT_EQ(FileDownloader("test").Download(url, dest, rec.fn(), 30, {}, &again),
                  kDownloadOk);
        EXPECT_TRUE(ReadFile(dest) == image_);
        EXPECT_EQ(again.kept, c.expect_kept ? part : 0);
        for (const auto& r : rec.reports) {
            // A resumed transfer reports from the bytes already on disk.
            EXPECT_DOUBLE_EQ(r.total, image_.size());
            if (c.expect_kept) {
                EXPECT_GT(r.now, part);
            }
        }
    }
}

// What is on disk must be exactly what the record says, else start over; the
// byte limit counts the kept bytes.
TEST_F(DownloadTest, ResumeStartsOverOnAnyDoubtAboutThePartial) {
    const std::int64_t size = static_cast<std::int64_t>(image_.size());
    const std::string url = server_.Url("normal", "fw.bin");
    DownloadResume probe;  // the server's validator
    // A complete download serves only to learn the validator, so that the cases below fail to
    // resume for their own reason and not for a wrong validator.
    ASSERT_EQ(FileDownloader("test").Download(url, out_ / "probe.bin", nullptr, 30, {}, &probe),
              kDownloadOk);
    struct Case {
        const char* what;
        std::string on_disk;
        std::int64_t offset;
        std::string validator;
        std::string url;
        std::int64_t expect_kept;
    };
    const std::string half = image_.substr(0, image_.size() / 2);
    // The file past the end really has size + 1 bytes, so it agrees with its offset and it is the
    // server that turns the range down.
    const Case cases[] = {
        {"matching partial", half, size / 2, probe.server_validator, url, size / 2},
        {"file shorter than recorded", half.substr(0, 100), size / 2, probe.server_validator, url,
         0},
        {"no validator", half, size / 2, "", url, 0},
        {"offset past the end (416)", image_ + "x", size + 1, probe.server_validator, url, 0},
        {"local source, copied whole", half, size / 2, probe.server_validator,
         server_.root() + "/fw.bin", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = out_ / ("partial" + std::to_string(++n));
        WriteFile(dest, c.on_disk);
        DownloadResume resume;
        resume.offset = c.offset;
        resume.validator = c.validator;
        DownloadLimits limits;
        // The limit is exactly the image size. A resumed transfer passes only if kept and new
        // bytes are counted once each, and a restarted one only if the discarded bytes are not
        // counted.
        limits.max_bytes = size;
        ASSERT_EQ(FileDownloader("test").Download(c.url, dest, nullptr, 30, limits, &resume),
                  kDownloadOk);
        EXPECT_TRUE(ReadFile(dest) == image_);
        EXPECT_EQ(resume.kept, c.expect_kept);
    }
}

// A damaged record means start over, never a crash or a wrong resume.
TEST(ResumeRecord, RoundTripAndDamagedRecords) {
    TempDir dir;
    const std::string path = dir / "V2.bin.resume";
    ResumeRecord written{"V2", 4096, "ABCDEF", "http://h/fw.bin", "\"etag\"", 2048};
    ASSERT_TRUE(WriteResumeRecord(path, written));
    // The mask leaves the permission bits alone, and they must be exactly 0600: readable and
    // writable by the owner and by nobody else.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ResumeRecord read;
    ASSERT_TRUE(ReadResumeRecord(path, &read));
    EXPECT_EQ(read.fullversion, "V2");
    EXPECT_EQ(read.size, 4096u);
    EXPECT_EQ(read.validator, "\"etag\"");
    EXPECT_EQ(read.bytes, 2048);

    // Each text breaks one expectation of the reader, from the JSON syntax over missing or
    // mistyped members to the length; 64 KiB of blanks is refused as well.
    const std::pair<const char*, std::string> damaged[] = {
        {"empty", ""},
        {"truncated", ReadFile(path).substr(0, 20)},
        {"not an object", "[1,2]"},
        {"member missing", R"({"fullversion":"V2","size":4096})"},
        {"member of the wrong type",
         R"({"fullversion":"V2","size":"4096","md5":"","url":"","validator":"","bytes":1})"},
        {"nested too deep", R"({"fullversion":[[[["V2"]]]]})"},
        {"too long", std::string(64 * 1024, ' ')},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        WriteFile(path, text);
        EXPECT_FALSE(ReadResumeRecord(path, &read));
    }
    // A record that does not exist gives the same plain false as a damaged one, so a caller treats
    // both as a fresh start.
    EXPECT_FALSE(ReadResumeRecord(dir / "none", &read));
}

}  // namespace
