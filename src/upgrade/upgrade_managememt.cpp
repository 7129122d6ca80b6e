// UpgradeManagememt, service half: construction, the three methods, the remote
// check task, the download and upgrade threads and the notifications. The
// version check is in upgrade_managememt_version.cpp.
#include "upgrade/upgrade_managememt.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/protocol.h"
#include "base/script_runner.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/log_excerpt.h"
#include "upgrade/file_downloader.h"

namespace {
constexpr const char kLogTag[] = "[UPGM]";

using nlohmann::json;

using protocol::kStateDownloading;
using protocol::kStateFailed;
using protocol::kStateSuccess;

constexpr char kRefusedInstalling[] = "an upgrade is already running";
constexpr char kRefusedDownloading[] = "firmware is being downloaded";
constexpr char kRefusedNoVersion[] = "check new version failed";
constexpr char kRefusedNotDownloaded[] = "firmware has not been downloaded";

const rpckit::AssociationTexts kAssociationTexts = {
    "Upgrade [server] is associated with an MQTT management interface.",
    "Upgrade [client] is associated with an MQTT management interface.",
    "Association {} JRPC failed, the client already exists.",
    "Client {} is associated with a JRPC interface.",
};

// True when both paths name one file: the same inode, or (for a file not yet
// created) the same normalised path.
bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) {
        return true;
    }
    const auto na = std::filesystem::weakly_canonical(a, ec);
    if (ec) {
        return false;
    }
    const auto nb = std::filesystem::weakly_canonical(b, ec);
    return !ec && na == nb;
}

}  // namespace

UpgradeManagememt::UpgradeManagememt(const std::string& name, UpgradePaths paths,
                                     UpgradeTimings timings, Clock& clock)
    : name_(name),
      paths_(std::move(paths)),
      timings_(timings),
      clock_(clock),
      check_task_({kLogTag, "Check remote firmware task failed:"}, timings_.check_retry, clock),
      endpoints_(kLogTag, kAssociationTexts) {
    try {
        if (!std::filesystem::exists(paths_.tmp_dir)) {
            std::filesystem::create_directories(paths_.tmp_dir);
        }
        // Images and descriptions fetched as root are for root only.
        std::filesystem::permissions(paths_.tmp_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    } catch (const std::filesystem::filesystem_error& e) {
        LOG_ERROR("{} [{}] Create temporary directory {} error: {}", paths_.tmp_dir, e.what());
    }
    state_.store(NoDescription);
    RemoveOldFirmwareFiles();
    LOG_INFO("{} [{}] UpgradeManagememt '{}' initialization completed.", name_);
}

UpgradeManagememt::~UpgradeManagememt() {
    if (check_task_.Stop()) {
        LOG_INFO("{} [{}] Check remote firmware task end.");
    }
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    jobs_cv_.wait(lock, [this] { return active_jobs_ == 0; });
}

void UpgradeManagememt::AssociationJRPC(std::shared_ptr<JsonRPC> server,
                                        std::shared_ptr<JsonRPC> client) {
    endpoints_.Associate(
        this, std::move(server), std::move(client),
        {{protocol::kUpgradeCheckRemote, &UpgradeManagememt::ReqCallbackSystemUpgradeCheckRemote},
         {protocol::kUpgradeDownloadFirmware,
          &UpgradeManagememt::ReqCallbackSystemUpgradeDownloadFirmware},
         {protocol::kUpgrade, &UpgradeManagememt::ReqCallbackSystemUpgrade}});
}

void UpgradeManagememt::AssociationClientJRPC(const std::string& name,
                                              std::shared_ptr<JsonRPC> endpoint) {
    endpoints_.AssociatePeer(name, std::move(endpoint));
}

void UpgradeManagememt::StartCheckRemoteFirmwareTask() {
    if (check_task_.Started()) {
        LOG_WARN("{} [{}] Check remote firmware task is already running.");
        return;
    }
    LOG_INFO("{} [{}] Check remote firmware task start.");
    check_task_.Start([this] { return PeriodicTask::Pause(CheckRemoteFirmwareTask()); });
}

FirmwareRecord UpgradeManagememt::GetFirmwareRecord() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return record_;
}

void UpgradeManagememt::SetStateUnlessDownloadingLocked(FirmwareState s) {
    if (state_.load() != Downloading) {
        state_.store(s);
    }
}

bool UpgradeManagememt::StartJob(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        ++active_jobs_;
    }
    auto finish = [this] {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        --active_jobs_;
        jobs_cv_.notify_all();
    };
    try {
        std::thread([body = std::move(body), finish] {
            Fenced({kLogTag, "background job failed:"}, body);
            finish();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        LOG_ERROR("{} [{}] cannot start a thread: {}", e.what());
        finish();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Methods

void UpgradeManagememt::ReqCallbackSystemUpgradeCheckRemote(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, protocol::kUpgradeCheckRemote, request, [this](const json& message) {
        const std::int64_t id = rpckit::RequestId(message);

        json result = json::object();
        bool has_new = false;
        if (state_.load() == Downloading) {
            result["state"] = kStateSuccess;
            has_new = true;
        } else {
            has_new = CheckNewVersion();
            result["state"] = state_.load() == NoDescription ? kStateFailed : kStateSuccess;
        }
        if (!has_new) {
            result["has_new"] = false;
        } else {
            const FirmwareRecord rec = GetFirmwareRecord();
            const int state = state_.load();
            result["has_new"] = true;
            result["version"] = rec.version;
            result["fullversion"] = rec.fullversion;
            result["size"] = rec.size;
            result["url"] = rec.url;
            result["has_downloaded"] = state == Downloaded;
            result["is_downloading"] = state == Downloading;
            result["release_notes"] = rec.release_notes;
        }
        endpoints_.Respond(result, id);
    });
}

void UpgradeManagememt::ReqCallbackSystemUpgradeDownloadFirmware(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(
        kLogTag, protocol::kUpgradeDownloadFirmware, request, [this](const json& message) {
            const json* params =
                rpckit::RequiredParams(kLogTag, protocol::kUpgradeDownloadFirmware, message,
                                       {"fullversion"}, "miss fullversion parameter.");
            if (params == nullptr) {
                return;
            }
            std::string fullversion = rpckit::Member<std::string>(*params, "fullversion");
            const std::int64_t id = rpckit::RequestId(message);
            {
                std::lock_guard<std::mutex> lock(record_mutex_);
                requested_fullversion_ = fullversion;
            }
            if (!StartJob([this, fullversion] { DownloadFirmware(fullversion); })) {
                return;
            }
            endpoints_.Respond(json{{"state", kStateSuccess}}, id);
        });
}

void UpgradeManagememt::ReqCallbackSystemUpgrade(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, protocol::kUpgrade, request, [this](const json& message) {
        const json* params = rpckit::RequiredParams(kLogTag, protocol::kUpgrade, message, {"type"},
                                                    "miss type parameter.");
        if (params == nullptr) {
            return;
        }
        const std::string type = rpckit::Member<std::string>(*params, "type");
        if (type != "local" && type != "remote") {
            LOG_ERROR("{} [{}] type is not local or remote.");
            return;
        }
        const std::int64_t id = rpckit::RequestId(message);
        std::string path;
        if (type == "local") {
            if (!params->contains("filepath")) {
                LOG_ERROR("{} [{}] local upgrade need filepath parameter.");
                return;
            }
            path = rpckit::Member<std::string>(*params, "filepath");
        }
        Install(type == "remote", std::move(path), id);
    });
}

class UpgradeManagememt::InstallClaim {
public:
    explicit InstallClaim(UpgradeManagememt* manager) : manager_(manager) {}
    ~InstallClaim() { Release(); }
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;

    void Release() {
        if (held_) {
            held_ = false;
            manager_->ReleaseInstallClaim();
        }
    }
    // The upgrade thread gives it back when its script returns.
    void HandOver() { held_ = false; }

private:
    UpgradeManagememt* const manager_;
    bool held_ = true;
};

void UpgradeManagememt::Install(bool remote, std::string path, std::int64_t id) {
    // Two scripts installing at once would both write the flash.
    if (!ClaimInstallation()) {
        LOG_WARN("{} [{}] An upgrade is already running, request {} refused.", id);
        RefuseUpgrade(id, kRefusedInstalling);
        return;
    }
    InstallClaim claim(this);
    const char* refusal = remote ? FindDownloadedImage(&path) : nullptr;
    if (refusal == nullptr && !ReserveImage(path)) {
        LOG_WARN("{} [{}] {} is being downloaded, request {} refused.", LogExcerpt(path), id);
        refusal = kRefusedDownloading;
    }
    if (refusal != nullptr) {
        // Given back before the refusal goes out, so a caller that retries at
        // once is not refused by its own request.
        claim.Release();
        RefuseUpgrade(id, refusal);
        return;
    }
    // The thread gets its own copy: a later request may change the member.
    if (!StartJob([this, path] { UpgradeThread(path); })) {
        return;
    }
    claim.HandOver();
    endpoints_.Respond(json{{"state", kStateSuccess}}, id);
}

bool UpgradeManagememt::ClaimInstallation() {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (installing_) {
        return false;
    }
    installing_ = true;
    return true;
}

const char* UpgradeManagememt::FindDownloadedImage(std::string* path) {
    if (state_.load() != Downloading && !CheckNewVersion()) {
        return kRefusedNoVersion;
    }
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (state_.load() != Downloaded) {
        return kRefusedNotDownloaded;
    }
    *path = record_.file_path;
    return nullptr;
}

bool UpgradeManagememt::ReserveImage(const std::string& path) {
    std::lock_guard<std::mutex> lock(record_mutex_);
    // The script must not read an image that a transfer is still writing.
    if (state_.load() == Downloading && SameFile(path, record_.file_path)) {
        return false;
    }
    upgrade_file_path_ = path;
    installing_path_ = path;
    return true;
}

void UpgradeManagememt::RefuseUpgrade(std::int64_t id, const char* why) {
    endpoints_.Respond(json{{"message", why}, {"state", kStateFailed}}, id);
}

void UpgradeManagememt::ReleaseInstallClaim() {
    std::lock_guard<std::mutex> lock(record_mutex_);
    installing_ = false;
    installing_path_.clear();
}

// ---------------------------------------------------------------------------
// Background work

void UpgradeManagememt::DownloadFirmware(const std::string& fullversion) {
    if (fullversion != "new") {
        LOG_WARN("{} [{}] Do not support fullversion parameter.");
        return;
    }
    if (state_.load() != Downloading && !CheckNewVersion()) {
        NotifyUpgradeResult(kStateFailed, "download", "check remote version number failed");
        return;
    }
    FirmwareRecord rec;
    if (!ClaimDownload(&rec)) {
        return;
    }

    FileDownloader downloader("remote firmware", clock_);
    auto progress = [this](double percent, double now, double total) {
        LOG_INFO("{} [{}] Downloading percent: {}% ({}/{})", percent, now, total);
        NotifyUpgradeProgress(kStateDownloading, percent);
    };
    // Bytes past the described size can only make a wrong image; stop there.
    DownloadLimits limits;
    limits.max_bytes = static_cast<std::int64_t>(rec.size);
    const int ret = downloader.Download(rec.url, rec.file_path, progress,
                                        timings_.stall_timeout_seconds, limits);
    if (ret != kDownloadOk) {
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            state_.store(NotDownloaded);
        }
        NotifyUpgradeResult(kStateFailed, "download",
                            ret == kDownloadAborted ? "network abort" : "download firmware failed");
        LOG_ERROR("{} [{}] Download failed! ret= {}", ret);
        return;
    }
    const bool verified = CheckFirmwareFile(rec.file_path, rec.size, rec.md5);
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        state_.store(verified ? Downloaded : NotDownloaded);
    }
    if (verified) {
        NotifyUpgradeResult(kStateSuccess, "download");
        LOG_INFO("{} [{}] Download completed successfully!");
    } else {
        NotifyUpgradeResult(kStateFailed, "download", "firmware check failed");
        LOG_INFO("{} [{}] Downloaded firmware check failed.");
    }
}

bool UpgradeManagememt::ClaimDownload(FirmwareRecord* rec) {
    // Taking Downloading and the record in one step makes this the only
    // transfer of the image: a second request sees state 2 and stops.
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        const int state = state_.load();
        if (state == Downloading || state == Downloaded) {
            LOG_INFO("{} [{}] Firmware state is {}, no longer repeat the download process.", state);
            return false;
        }
        *rec = record_;
        if (!installing_ || !SameFile(installing_path_, rec->file_path)) {
            state_.store(Downloading);
            return true;
        }
    }
    // Rewriting the image under a running upgrade script would hand it a
    // torn file.
    LOG_WARN("{} [{}] {} is being installed, no download.", LogExcerpt(rec->file_path));
    NotifyUpgradeResult(kStateFailed, "download", "download firmware failed");
    return false;
}

void UpgradeManagememt::UpgradeThread(const std::string& path) {
    // No shell: the path reaches the script as one argument whatever it
    // holds. The logged form is how a shell would have to spell it.
    ScriptRequest script;
    script.argv = {paths_.upgrade_script, "upgrade", "all", path};
    script.env = InheritedEnvironment();
    LOG_DEBUG("{} [{}] cmd = {}",
              LogExcerpt(paths_.upgrade_script + " upgrade all " + ShellQuote(path)));
    RunScript(script);
    ReleaseInstallClaim();
    // The script only returns when the installation did not take place.
    if (NotifyUpgradeResult(kStateFailed, "upgrade", "system upgrade failed") == kRpcOk) {
        LOG_INFO("{} [{}] Send notify_system_upgrade done, upgrade filepath = {}",
                 LogExcerpt(path));
    }
}

std::chrono::milliseconds UpgradeManagememt::CheckRemoteFirmwareTask() {
    // Cleared first: a cycle that throws is followed by a full check.
    const bool report_only = std::exchange(report_only_, false);
    bool has_new = true;
    bool ok = true;
    if (!report_only && state_.load() != Downloading) {
        has_new = CheckNewVersion();
        ok = state_.load() != NoDescription;
    }
    const int state = state_.load();
    LOG_INFO("{} [{}] Check remote firmware result, check new: {}, has new: {}, has downloaded: {}",
             ok, has_new, state == Downloaded);
    if (!ok) {
        NotifyCheckRemote("failed", false, false, false, "", "");
        return timings_.check_retry;
    }
    const FirmwareRecord rec = GetFirmwareRecord();
    NotifyCheckRemote("success", has_new, state == Downloaded, state == Downloading, rec.version,
                      rec.fullversion);
    if (!has_new) {
        return timings_.check_idle;
    }
    // A new version is known: from now on only report it, every retry
    // interval, with the current download state.
    report_only_ = true;
    return timings_.check_retry;
}

// ---------------------------------------------------------------------------
// Notifications

int UpgradeManagememt::Notify(const char* method, json params) {
    return endpoints_.Notify(method, std::move(params));
}

int UpgradeManagememt::NotifyUpgradeProgress(const std::string& state, double percent) {
    if (!protocol::OneOf(state, protocol::kUpgradeProgressStates)) {
        return kStateNotAccepted;
    }
    const int ret =
        Notify(protocol::kNotifySystemUpgrade, {{"percent", percent}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, percent = {}, ret = {}", percent, ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyUpgradeResult(const std::string& state, const std::string& reason) {
    if (!protocol::OneOf(state, protocol::kUpgradeResultStates)) {
        return kStateNotAccepted;
    }
    const int ret = Notify(protocol::kNotifySystemUpgrade, {{"reason", reason}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, ret = {}", ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyUpgradeResult(const std::string& state, const std::string& reason,
                                           const std::string& message) {
    if (!protocol::OneOf(state, protocol::kUpgradeResultWithMessageStates)) {
        return kStateNotAccepted;
    }
    const int ret = Notify(protocol::kNotifySystemUpgrade,
                           {{"message", message}, {"reason", reason}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, ret = {}", ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyCheckRemote(const std::string& state, bool has_new,
                                         bool has_downloaded, bool is_downloading,
                                         const std::string& version,
                                         const std::string& fullversion) {
    if (!protocol::OneOf(state, protocol::kCheckRemoteStates)) {
        return kStateNotAccepted;
    }
    json params = {{"state", state}};
    if (state == kStateSuccess) {
        params["has_new"] = has_new;
    }
    if (has_new) {
        params["has_downloaded"] = has_downloaded;
        params["is_downloading"] = is_downloading;
        params["version"] = version;
        params["fullversion"] = fullversion;
    }
    const int ret = Notify(protocol::kNotifySystemCheckRemote, std::move(params));
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_check_remote error, ret = {}", ret);
    }
    return ret;
}
