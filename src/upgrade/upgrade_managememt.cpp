// UpgradeManagememt, service half: construction, the three methods, the remote
// check task, the download and upgrade threads and the notifications. The
// version check is in upgrade_managememt_version.cpp.
#include "upgrade/upgrade_managememt.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/script_runner.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/log_excerpt.h"
#include "upgrade/file_downloader.h"

namespace {
constexpr const char kLogTag[] = "[UPGM]";

using nlohmann::json;

constexpr char kMethodCheckRemote[] = "system.upgrade_check_remote";
constexpr char kMethodDownload[] = "system.upgrade_download_firmware";
constexpr char kMethodUpgrade[] = "system.upgrade";
constexpr char kNotifyUpgrade[] = "notify_system_upgrade";
constexpr char kNotifyCheckRemote[] = "notify_system_check_remote";

constexpr char kRefusedInstalling[] = "an upgrade is already running";
constexpr char kRefusedDownloading[] = "firmware is being downloaded";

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

bool OneOf(const std::string& s, std::initializer_list<const char*> accepted) {
    for (const char* a : accepted) {
        if (s == a) {
            return true;
        }
    }
    return false;
}

}  // namespace

UpgradeManagememt::UpgradeManagememt(const std::string& name, UpgradePaths paths,
                                     UpgradeTimings timings, Clock& clock)
    : name_(name),
      paths_(std::move(paths)),
      timings_(timings),
      clock_(clock),
      check_task_({kLogTag, "Check remote firmware task failed:"}, timings_.check_retry, clock) {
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
    if (server) {
        endpoints_.SetServer(server);
        server->RegisterNormalRequestCallback(kMethodCheckRemote, [this](JsonPtr r, JsonRPC* e) {
            ReqCallbackSystemUpgradeCheckRemote(std::move(r), e);
        });
        server->RegisterNormalRequestCallback(kMethodDownload, [this](JsonPtr r, JsonRPC* e) {
            ReqCallbackSystemUpgradeDownloadFirmware(std::move(r), e);
        });
        server->RegisterNormalRequestCallback(kMethodUpgrade, [this](JsonPtr r, JsonRPC* e) {
            ReqCallbackSystemUpgrade(std::move(r), e);
        });
        LOG_INFO("{} [{}] Upgrade [server] is associated with an MQTT management interface.");
    }
    if (client) {
        endpoints_.SetClient(client);
        LOG_INFO("{} [{}] Upgrade [client] is associated with an MQTT management interface.");
    }
}

void UpgradeManagememt::AssociationClientJRPC(const std::string& name,
                                              std::shared_ptr<JsonRPC> endpoint) {
    if (!endpoint) {
        LOG_ERROR("{} [{}] Association {} JRPC failed, input parameter is null.", name);
        return;
    }
    if (!endpoints_.AddClient(name, std::move(endpoint))) {
        LOG_WARN("{} [{}] Association {} JRPC failed, the client already exists.", name);
        return;
    }
    LOG_INFO("{} [{}] Client {} is associated with a JRPC interface.", name);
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

void UpgradeManagememt::ReqCallbackSystemUpgradeCheckRemote(JsonPtr request, JsonRPC* endpoint) {
    rpckit::Serve(kLogTag, kMethodCheckRemote, request, endpoint,
                  [this](const json& message, JsonRPC*) {
                      const std::int64_t id = rpckit::RequestId(message);

                      json result = json::object();
                      bool has_new = false;
                      if (state_.load() == Downloading) {
                          result["state"] = "success";
                          has_new = true;
                      } else {
                          has_new = CheckNewVersion();
                          result["state"] = state_.load() == NoDescription ? "failed" : "success";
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

void UpgradeManagememt::ReqCallbackSystemUpgradeDownloadFirmware(JsonPtr request,
                                                                 JsonRPC* endpoint) {
    rpckit::Serve(
        kLogTag, kMethodDownload, request, endpoint, [this](const json& message, JsonRPC*) {
            const json* params = rpckit::RequiredParams(
                kLogTag, kMethodDownload, message, {"fullversion"}, "miss fullversion parameter.");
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
            endpoints_.Respond(json{{"state", "success"}}, id);
        });
}

void UpgradeManagememt::ReqCallbackSystemUpgrade(JsonPtr request, JsonRPC* endpoint) {
    rpckit::Serve(
        kLogTag, kMethodUpgrade, request, endpoint, [this](const json& message, JsonRPC*) {
            const json* found = rpckit::RequiredParams(kLogTag, kMethodUpgrade, message, {"type"},
                                                       "miss type parameter.");
            if (found == nullptr) {
                return;
            }
            const json& params = *found;
            const std::string type = rpckit::Member<std::string>(params, "type");
            if (type != "local" && type != "remote") {
                LOG_ERROR("{} [{}] type is not local or remote.");
                return;
            }
            const std::int64_t id = rpckit::RequestId(message);

            std::string path;
            if (type == "local") {
                if (!params.contains("filepath")) {
                    LOG_ERROR("{} [{}] local upgrade need filepath parameter.");
                    return;
                }
                path = rpckit::Member<std::string>(params, "filepath");
            }
            // Responses go out after the lock is released.
            auto refuse = [this, id](const char* why) {
                endpoints_.Respond(json{{"message", why}, {"state", "failed"}}, id);
            };
            // Two scripts installing at once would both write the flash.
            bool busy = false;
            {
                std::lock_guard<std::mutex> lock(record_mutex_);
                busy = installing_;
                installing_ = true;
            }
            if (busy) {
                LOG_WARN("{} [{}] An upgrade is already running, request {} refused.", id);
                refuse(kRefusedInstalling);
                return;
            }
            // The claim is given back before any refusal goes out, so a
            // caller that retries at once is not refused by its own request.
            struct Claim {
                UpgradeManagememt* self;
                bool held = true;
                void Release() {
                    if (held) {
                        held = false;
                        self->ReleaseInstallClaim();
                    }
                }
                ~Claim() { Release(); }
            } claim{this};
            auto refuse_claimed = [&](const char* why) {
                claim.Release();
                refuse(why);
            };

            if (type == "remote") {
                if (state_.load() != Downloading && !CheckNewVersion()) {
                    refuse_claimed("check new version failed");
                    return;
                }
                bool downloaded = false;
                {
                    std::lock_guard<std::mutex> lock(record_mutex_);
                    downloaded = state_.load() == Downloaded;
                    path = record_.file_path;
                }
                if (!downloaded) {
                    refuse_claimed("firmware has not been downloaded");
                    return;
                }
            }
            bool being_written = false;
            {
                std::lock_guard<std::mutex> lock(record_mutex_);
                // The script must not read an image that a transfer is still writing.
                being_written = state_.load() == Downloading && SameFile(path, record_.file_path);
                if (!being_written) {
                    upgrade_file_path_ = path;
                    installing_path_ = path;
                }
            }
            if (being_written) {
                LOG_WARN("{} [{}] {} is being downloaded, request {} refused.", LogExcerpt(path),
                         id);
                refuse_claimed(kRefusedDownloading);
                return;
            }
            // The thread gets its own copy: a later request may change the member.
            if (!StartJob([this, path] { UpgradeThread(path); })) {
                return;
            }
            // From here the upgrade thread gives the claim back.
            claim.held = false;
            endpoints_.Respond(json{{"state", "success"}}, id);
        });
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
        NotifyUpgradeResult("failed", "download", "check remote version number failed");
        return;
    }

    // Taking Downloading and the record in one step makes this the only
    // transfer of the image: a second request sees state 2 and stops.
    FirmwareRecord rec;
    bool installing = false;
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        const int state = state_.load();
        if (state == Downloading || state == Downloaded) {
            LOG_INFO("{} [{}] Firmware state is {}, no longer repeat the download process.", state);
            return;
        }
        rec = record_;
        installing = installing_ && SameFile(installing_path_, rec.file_path);
        if (!installing) {
            state_.store(Downloading);
        }
    }
    if (installing) {
        // Rewriting the image under a running upgrade script would hand it a
        // torn file.
        LOG_WARN("{} [{}] {} is being installed, no download.", LogExcerpt(rec.file_path));
        NotifyUpgradeResult("failed", "download", "download firmware failed");
        return;
    }

    FileDownloader downloader("remote firmware", clock_);
    auto progress = [this](double percent, double now, double total) {
        LOG_INFO("{} [{}] Downloading percent: {}% ({}/{})", percent, now, total);
        NotifyUpgradeProgress("downloading", percent);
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
        NotifyUpgradeResult("failed", "download",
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
        NotifyUpgradeResult("success", "download");
        LOG_INFO("{} [{}] Download completed successfully!");
    } else {
        NotifyUpgradeResult("failed", "download", "firmware check failed");
        LOG_INFO("{} [{}] Downloaded firmware check failed.");
    }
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
    if (NotifyUpgradeResult("failed", "upgrade", "system upgrade failed") == kRpcOk) {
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
    return endpoints_.Notify(kLogTag, method, std::move(params));
}

int UpgradeManagememt::NotifyUpgradeProgress(const std::string& state, double percent) {
    if (!OneOf(state, {"upgrading", "downloading"})) {
        return kStateNotAccepted;
    }
    const int ret = Notify(kNotifyUpgrade, {{"percent", percent}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, percent = {}, ret = {}", percent, ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyUpgradeResult(const std::string& state, const std::string& reason) {
    if (!OneOf(state, {"failed", "warning", "success"})) {
        return kStateNotAccepted;
    }
    const int ret = Notify(kNotifyUpgrade, {{"reason", reason}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, ret = {}", ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyUpgradeResult(const std::string& state, const std::string& reason,
                                           const std::string& message) {
    if (!OneOf(state, {"failed", "warning"})) {
        return kStateNotAccepted;
    }
    const int ret =
        Notify(kNotifyUpgrade, {{"message", message}, {"reason", reason}, {"state", state}});
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_upgrade error, ret = {}", ret);
    }
    return ret;
}

int UpgradeManagememt::NotifyCheckRemote(const std::string& state, bool has_new,
                                         bool has_downloaded, bool is_downloading,
                                         const std::string& version,
                                         const std::string& fullversion) {
    if (!OneOf(state, {"failed", "success"})) {
        return kStateNotAccepted;
    }
    json params = {{"state", state}};
    if (state == "success") {
        params["has_new"] = has_new;
    }
    if (has_new) {
        params["has_downloaded"] = has_downloaded;
        params["is_downloading"] = is_downloading;
        params["version"] = version;
        params["fullversion"] = fullversion;
    }
    const int ret = Notify(kNotifyCheckRemote, std::move(params));
    if (ret != kRpcOk) {
        LOG_ERROR("{} [{}] Send notify_system_check_remote error, ret = {}", ret);
    }
    return ret;
}
