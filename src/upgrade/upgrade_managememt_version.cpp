// UpgradeManagememt, version half: the version check against the remote firmware
// description, the image verification and the start-up clean-up. The service
// half (methods, tasks, notifications) is in upgrade_managememt.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "app/protocol.h"
#include "base/files.h"
#include "base/service_status.h"
#include "jsonrpc/json_bounds.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/log_excerpt.h"
#include "transfer/curl_transfer.h"
#include "upgrade/file_downloader.h"
#include "upgrade/log_tag.h"
#include "upgrade/resume_record.h"
#include "upgrade/upgrade_managememt.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kDigestChunk = 256 * 1024;

// A real description is a few kilobytes; its release notes travel on inside
// answers and notifications, which must stay well under the endpoints'
// message limit.
constexpr std::size_t kMaxDescriptionBytes = 256 * 1024;
// Release notes are text or a small table of texts. A shallow bound keeps
// the answers that carry them far below the endpoints' nesting limit.
constexpr int kMaxDescriptionNesting = 64;
// The fetch stops far past the parse bound (so an oversized description is
// still refused, and logged, by the parser) but keeps an endless body from
// filling the disk.
constexpr std::int64_t kMaxDescriptionDownloadBytes = 16 * 1024 * 1024;

// Parses the description file; logs and returns false on any error. The
// size and depth are checked before parsing, so nothing downstream copies or
// serialises a value deep enough to exhaust a thread's stack.
bool ParseDescriptionFile(const std::string& path, json* out) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            LOG_ERROR("{} [{}] Firmware description: json exception {}", "cannot open " + path);
            return false;
        }
        std::string text(kMaxDescriptionBytes + 1, '\0');
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        if (in.bad()) {
            LOG_ERROR("{} [{}] Firmware description: json exception {}", "cannot read " + path);
            return false;
        }
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxDescriptionBytes) {
            LOG_ERROR("{} [{}] Firmware description: json exception {}",
                      "larger than " + std::to_string(kMaxDescriptionBytes) + " bytes");
            return false;
        }
        *out = ParseBounded(text.data(), text.size(), kMaxDescriptionNesting);
        return true;
    } catch (const json::parse_error& e) {
        LOG_ERROR("{} [{}] Firmware description: parse error at byte {}", e.byte);
    } catch (const std::exception& e) {
        LOG_ERROR("{} [{}] Firmware description: json exception {}", e.what());
    }
    return false;
}

// "size" as an unsigned 32-bit number: integers keep their low 32 bits,
// fractions are cut toward zero, true/false are 1/0. Anything else is a
// type error (thrown by the JSON library).
std::uint32_t ReadSize(const json& v) {
    if (v.is_number_float()) {
        // Reduce before converting: a double outside the target range would
        // make the conversion undefined.
        double d = std::fmod(std::trunc(v.get<double>()), 4294967296.0);
        if (d < 0) {
            d += 4294967296.0;
        }
        return static_cast<std::uint32_t>(d);
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? 1 : 0;
    }
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// A full version names one file inside the upgrade directory: no separator,
// no parent reference, and no NUL (which would cut the path short).
bool IsPlainFileName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "..";
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Upper-case hexadecimal MD5 of a whole file, read in one streaming pass.
bool FileMd5(const std::string& path, std::string* hex, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::generic_category().message(errno);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    CryptoPP::Weak::MD5 md5;
    std::vector<unsigned char> buf(kDigestChunk);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = std::generic_category().message(errno);
            ok = false;
            break;
        }
        md5.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.Final(digest);
    hex->clear();
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(*hex), true);
    encoder.Put(digest, sizeof(digest));
    encoder.MessageEnd();
    return true;
}

// The err line of each reason the query of mqtt_agent gave no usable answer.
void LogAgentFailure(const rpckit::PeerReply& reply) {
    switch (reply.failure) {
        case rpckit::PeerFailure::kNone:
            break;
        case rpckit::PeerFailure::kNoEndpoint:
            LOG_ERROR("{} [{}] jrpc_client [mqtt_agent] is not initialized.");
            break;
        case rpckit::PeerFailure::kNotSent:
        case rpckit::PeerFailure::kMalformed:
            LOG_ERROR("{} [{}] get firmware desc URL: json exception {}", reply.detail);
            break;
        case rpckit::PeerFailure::kNoResponse:
            LOG_ERROR("{} [{}] get firmware desc URL: response is null.");
            break;
        case rpckit::PeerFailure::kErrorResponse:
        case rpckit::PeerFailure::kInvalidResponse:
            LOG_ERROR("{} [{}] get firmware desc URL: invalid response.");
            break;
        case rpckit::PeerFailure::kIncomplete:
            LOG_ERROR("{} [{}] get firmware desc URL: incomplete.");
            break;
        case rpckit::PeerFailure::kNotSuccess:
            LOG_ERROR("{} [{}] get firmware desc URL: state is not success.");
            break;
    }
}

// The description's members, every one read before anything is stored, so a
// member of the wrong type leaves the record and the state as they were.
bool ReadDescription(const json& d, FirmwareRecord* found) {
    try {
        const bool complete = d.is_object() && d.contains("version") && d.contains("fullversion") &&
                              d.contains("size") && d.contains("md5") &&
                              d.contains("release_notes");
        if (complete) {
            found->fullversion = d["fullversion"].get<std::string>();
        }
        if (!complete || !IsPlainFileName(found->fullversion)) {
            LOG_ERROR(
                "{} [{}] Firmware description: can not get version, fullversion, size, md5 or "
                "release_notes information.");
            return false;
        }
        found->version = d["version"].get<std::string>();
        found->size = ReadSize(d["size"]);
        found->md5 = d["md5"].get<std::string>();
        found->release_notes = d["release_notes"];
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("{} [{}] Firmware description: json exception {}", e.what());
        return false;
    }
}

// The first line of the installed full-version file; empty (after its err
// line) when it cannot be opened.
std::string ReadInstalledFullVersion(const std::string& path) {
    std::string local;
    if (ReadFirstLine(path, &local) == FirstLineResult::kCannotOpen) {
        LOG_ERROR("{} [{}] Firmware description: open {} failed.", path);
    }
    return local;
}

}  // namespace

int UpgradeManagememt::GetFirmwareDescURL(CheckOutcome* out) {
    CheckOutcome local;
    if (out == nullptr) {
        out = &local;
    }
    rpckit::PeerCall call;
    call.method = protocol::kAgentGetFwLatest;
    call.members = {"state", "data"};
    call.expect_state = protocol::kStateSuccess;
    call.timeout_ms = timings_.agent_timeout_ms;
    call.retries = timings_.agent_retries;
    const rpckit::PeerReply reply = endpoints_.CallPeer(kAgentClientName, call);
    if (!reply.Ok()) {
        LogAgentFailure(reply);
        return kRpcSendFailed;
    }
    try {
        const json& data = reply.result.at("data");
        if (!data.is_object() || !data.contains("note") || !data.contains("url")) {
            LOG_ERROR("{} [{}] get firmware desc URL: no valid firmware URL or description URL.");
            return kRpcSendFailed;
        }
        std::string note = data["note"].get<std::string>();
        std::string url = data["url"].get<std::string>();
        LOG_DEBUG("{} [{}] get firmware desc URL: {}, firmware URL: {}", LogExcerpt(note),
                  LogExcerpt(url));
        out->got_urls = true;
        out->desc_url = std::move(note);
        out->firmware_url = std::move(url);
        return kRpcOk;
    } catch (const std::exception& e) {
        // A member of the wrong type in the answer.
        LOG_ERROR("{} [{}] get firmware desc URL: json exception {}", e.what());
        return kRpcSendFailed;
    }
}

bool UpgradeManagememt::SyncFirmwareDescription(CheckOutcome* out) {
    CheckOutcome local;
    if (out == nullptr) {
        out = &local;
    }
    if (GetFirmwareDescURL(out) != kRpcOk) {
        LOG_ERROR("{} [{}] Firmware description: get URL failed.");
        return false;
    }
    FileDownloader downloader("remote firmware desc", clock_);
    DownloadLimits limits;
    limits.max_bytes = kMaxDescriptionDownloadBytes;
    limits.deadline_seconds = timings_.description_deadline_seconds;
    if (downloader.Download(out->desc_url, paths_.desc_file, nullptr,
                            timings_.stall_timeout_seconds, limits) != kDownloadOk) {
        LOG_ERROR("{} [{}] Download firmware description file failed!");
        return false;
    }
    auto doc = std::make_shared<json>();
    if (!ParseDescriptionFile(paths_.desc_file, doc.get())) {
        return false;
    }
    out->desc_doc = std::move(doc);
    return true;
}

CheckOutcome UpgradeManagememt::RunVersionCheck() {
    CheckOutcome out;
    if (!SyncFirmwareDescription(&out)) {
        out.kind = CheckOutcome::kSyncFailed;
        LOG_ERROR("{} [{}] Sync firmware description failed!");
        return out;
    }
    out.kind = CheckOutcome::kIncomplete;
    if (!out.desc_doc) {
        LOG_ERROR("{} [{}] Firmware description point is null.");
        return out;
    }
    FirmwareRecord& found = out.found;
    if (!ReadDescription(*out.desc_doc, &found)) {
        return out;
    }

    const std::string local = ReadInstalledFullVersion(paths_.full_version_file);
    LOG_INFO("{} [{}] Check new version: remote fullversion is {}, local fullversion is {}",
             LogExcerpt(found.fullversion), LogExcerpt(local));
    if (found.fullversion == local) {
        out.kind = CheckOutcome::kSame;
        LOG_INFO("{} [{}] The local and remote version numbers are the same.");
        return out;
    }
    LOG_INFO("{} [{}] There is a new version of the firmware.");
    out.kind = CheckOutcome::kNew;
    found.file_path = (fs::path(paths_.tmp_dir) / (found.fullversion + ".bin")).string();
    out.verified = CheckFirmwareFile(found.file_path, found.size, found.md5);
    return out;
}

int UpgradeManagememt::TransferImage(const FirmwareRecord& rec, bool* resumed) {
    FileDownloader downloader("remote firmware", clock_);
    auto progress = [this, &rec](double percent, double now, double total) {
        LOG_INFO("{} [{}] Downloading percent: {}% ({}/{})", percent, now, total);
        ServiceStatus::Instance().Set("firmware", "firmware " + rec.fullversion + " downloading " +
                                                      std::to_string(static_cast<int>(percent)) +
                                                      " %");
        NotifyUpgradeProgress(protocol::kStateDownloading, percent);
    };
    // Bytes past the described size can only make a wrong image; stop there.
    DownloadLimits limits;
    limits.max_bytes = static_cast<std::int64_t>(rec.size);

    // The partial of an earlier attempt continues only if it is this very
    // firmware from this very URL; the record goes before the transfer
    // touches the file, so a crash mid-transfer leaves no record to trust.
    const std::string record_path = ResumeRecordPath(rec.file_path);
    DownloadResume resume;
    ResumeRecord earlier;
    if (ReadResumeRecord(record_path, &earlier)) {
        if (earlier.fullversion == rec.fullversion && earlier.size == rec.size &&
            EqualIgnoringCase(earlier.md5, rec.md5) && earlier.url == rec.url &&
            earlier.bytes > 0 && earlier.bytes < static_cast<std::int64_t>(rec.size)) {
            resume.offset = earlier.bytes;
            resume.validator = earlier.validator;
        } else {
            LOG_INFO("{} [{}] The partial firmware {} belongs to another download; restart from 0.",
                     LogExcerpt(rec.file_path));
        }
    }
    std::error_code ec;
    fs::remove(record_path, ec);

    const int ret = downloader.Download(rec.url, rec.file_path, progress,
                                        timings_.stall_timeout_seconds, limits, &resume);
    *resumed = resume.kept > 0;
    if (ret != kDownloadFailed && ret != kDownloadAborted) {
        return ret;
    }
    // A network failure: keep what arrived for the next attempt, if the
    // server named the bytes it sent.
    const std::uintmax_t on_disk = fs::file_size(rec.file_path, ec);
    if (ec || on_disk == 0 || on_disk >= rec.size || resume.server_validator.empty() ||
        !transfer::IsRemoteUrl(rec.url)) {
        return ret;
    }
    ResumeRecord kept;
    kept.fullversion = rec.fullversion;
    kept.size = rec.size;
    kept.md5 = rec.md5;
    kept.url = rec.url;
    kept.validator = resume.server_validator;
    kept.bytes = static_cast<std::int64_t>(on_disk);
    if (WriteResumeRecord(record_path, kept)) {
        LOG_INFO("{} [{}] Kept {} bytes of firmware {} for the next download.", kept.bytes,
                 LogExcerpt(rec.fullversion));
    }
    return ret;
}

void UpgradeManagememt::RemoveOldFirmwareFiles() {
    std::error_code ec;
    const fs::file_status st = fs::status(paths_.desc_file, ec);
    if (st.type() == fs::file_type::not_found) {
        return;
    }
    if (ec) {
        LOG_ERROR("{} [{}] Get firmware desc file failed, reason: {}", ec.message());
        return;
    }
    try {
        json doc;
        if (!ParseDescriptionFile(paths_.desc_file, &doc)) {
            return;
        }
        if (!doc.is_object() || !doc.contains("fullversion")) {
            return;
        }
        const std::string keep = doc["fullversion"].get<std::string>() + ".bin";
        for (const auto& entry : fs::directory_iterator(paths_.tmp_dir)) {
            const fs::path& p = entry.path();
            if (!entry.is_regular_file() || p.extension() != ".bin" ||
                p.filename().string() == keep) {
                continue;
            }
            fs::remove(p);
            LOG_INFO("{} [{}] Remove old firmware file {}", LogExcerpt(p.filename().string()));
        }
    } catch (const std::exception& e) {
        LOG_ERROR("{} [{}] Firmware description: json exception {}", e.what());
    }
}

bool UpgradeManagememt::CheckFirmwareFile(const std::string& path, std::uint32_t size,
                                          const std::string& md5) {
    std::error_code ec;
    const std::uintmax_t actual = fs::file_size(path, ec);
    if (ec) {
        LOG_WARN("{} [{}] The firmware file {} is not found: {}", LogExcerpt(path), ec.message());
        return false;
    }
    if (static_cast<std::uint64_t>(actual) != static_cast<std::uint64_t>(size)) {
        LOG_WARN("{} [{}] The file sizes are not equal, expect: {}, actual: {}", size, actual);
        return false;
    }
    std::string digest;
    std::string error;
    if (!FileMd5(path, &digest, &error)) {
        LOG_WARN("{} [{}] The firmware file {} cannot be read: {}", LogExcerpt(path), error);
        return false;
    }
    if (!EqualIgnoringCase(digest, md5)) {
        LOG_WARN("{} [{}] The file MD5 are not equal, expect: {}, actual: {}", LogExcerpt(md5),
                 digest);
        return false;
    }
    return true;
}
