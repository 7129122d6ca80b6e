// UpgradeManagememt, service half: construction, the machine and its events,
// the three methods, the periodic check, the download and the installation,
// and the notifications. The version check and the folder's files are in
// upgrade_managememt_version.cpp.
#include "upgrade/upgrade_managememt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/protocol.h"
#include "base/script_runner.h"
#include "base/service_status.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/log_excerpt.h"
#include "upgrade/file_downloader.h"
#include "upgrade/log_tag.h"
#include "upgrade/upgrade_files.h"

namespace {
using upgrade_files::kLockHeld;
using upgrade_files::LocalPathRefusal;
using upgrade_files::SameFile;
using upgrade_files::TakeInstallLock;

using nlohmann::json;

using protocol::kStateDownloading;
using protocol::kStateFailed;
using protocol::kStateSuccess;
constexpr const char* kMethodCheckRemote = protocol::kUpgradeCheckRemote;
constexpr const char* kMethodDownload = protocol::kUpgradeDownloadFirmware;
constexpr const char* kMethodUpgrade = protocol::kUpgrade;

const rpckit::AssociationTexts kAssociationTexts = {
    "Upgrade [server] is associated with an MQTT management interface.",
    "Upgrade [client] is associated with an MQTT management interface.",
    "Association {} JRPC failed, the client already exists.",
    "Client {} is associated with a JRPC interface.",
};

constexpr char kRefusedInstalling[] = "an upgrade is already running";
constexpr char kRefusedDownloading[] = "firmware is being downloaded";
constexpr char kRefusedNoVersion[] = "check new version failed";
constexpr char kRefusedNotDownloaded[] = "firmware has not been downloaded";

// Requests queue here only while the machine handles an event, which never
// blocks; a longer queue means a flood.
constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxCheckWaiters = 64;
// Where the wait ends when no timer is set: the loop just waits again.
constexpr std::chrono::hours kIdleWake{1};

}  // namespace

UpgradeManagememt::UpgradeManagememt(const std::string& name, UpgradePaths paths,
                                     UpgradeTimings timings, Clock& clock)
    : name_(name),
      paths_(std::move(paths)),
      timings_(timings),
      clock_(clock),
      endpoints_(kLogTag, kAssociationTexts) {
    // Nothing runs beside the constructor yet, so it may act as the machine.
    folder_pending_ = true;
    PrepareFolderIfFree();
    LOG_INFO("{} [{}] UpgradeManagememt '{}' initialization completed.", name_);
    machine_ = std::thread([this] { MachineLoop(); });
}

UpgradeManagememt::~UpgradeManagememt() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    machine_.join();
    if (task_started_) {
        LOG_INFO("{} [{}] Check remote firmware task end.");
    }
    for (CheckWaiter& w : check_waiters_) {
        if (w.kind == CheckWaiter::kCaller) {
            w.deliver(false);
        }
    }
    if (install_lock_fd_ >= 0) {
        ::close(install_lock_fd_);
    }
    // transfer_ and installer_ join their running job as they are destroyed.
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
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (task_requested_) {
            LOG_WARN("{} [{}] Check remote firmware task is already running.");
            return;
        }
        task_requested_ = true;
    }
    Post(
        [this] {
            task_started_ = true;
            LOG_INFO("{} [{}] Check remote firmware task start.");
            TaskCycle();
        },
        "check task", true);
}

FirmwareState UpgradeManagememt::GetFirmwareState() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return static_cast<FirmwareState>(state_);
}

FirmwareRecord UpgradeManagememt::GetFirmwareRecord() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return record_;
}

bool UpgradeManagememt::CheckNewVersion() {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;    // guarded by mutex
        bool result = false;  // guarded by mutex
    };
    auto slot = std::make_shared<Slot>();
    CheckWaiter waiter{CheckWaiter::kCaller};
    waiter.deliver = [slot](bool result) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->done = true;
        slot->result = result;
        slot->cv.notify_all();
    };
    const bool posted = Post(
        [this, waiter] {
            if (state_ == Downloading) {
                waiter.deliver(true);  // a download owns the record: a new version is known
                return;
            }
            StartCheck(waiter);
        },
        "version check", true);
    if (!posted) {
        return false;
    }
    std::unique_lock<std::mutex> lock(slot->mutex);
    // The machine answers by the check deadline; the margin covers its turn.
    clock_.WaitFor(slot->cv, lock, timings_.check_deadline + std::chrono::seconds(5),
                   [&] { return slot->done; });
    return slot->done && slot->result;
}

// ---------------------------------------------------------------------------
// The machine

bool UpgradeManagememt::Post(Event event, const char* what, bool internal) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (stopping_) {
            return false;
        }
        // Results of the manager's own jobs are bounded by the jobs (one each).
        if (!internal && events_.size() >= kMaxEvents) {
            LOG_ERROR("{} [{}] Upgrade events full ({}), {} dropped.", kMaxEvents, what);
            return false;
        }
        events_.push_back(std::move(event));
        // Under the lock: the destructor takes it before the condition
        // variable goes, so a handler still posting cannot outlive it.
        queue_cv_.notify_all();
    }
    return true;
}

Clock::SteadyTime UpgradeManagememt::NextWake() const {
    // A set timer is waited for in one piece, however far (a day): a test
    // clock then sees the machine parked for the whole pause.
    if (check_running_ && task_due_set_) {
        return std::min(check_deadline_, task_due_);
    }
    if (check_running_) {
        return check_deadline_;
    }
    if (task_due_set_) {
        return task_due_;
    }
    return clock_.SteadyNow() + kIdleWake;
}

void UpgradeManagememt::MachineLoop() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (!stopping_) {
        if (events_.empty()) {
            const Clock::SteadyTime wake = NextWake();
            clock_.WaitUntil(queue_cv_, lock, wake,
                             [this] { return stopping_ || !events_.empty(); });
            if (stopping_) {
                break;
            }
        }
        Event event;
        if (!events_.empty()) {
            event = std::move(events_.front());
            events_.pop_front();
        }
        lock.unlock();
        Fenced({kLogTag, "Upgrade event failed:"}, [&] {
            if (event) {
                event();
            }
            OnTimers();
        });
        lock.lock();
    }
}

void UpgradeManagememt::OnTimers() {
    const Clock::SteadyTime now = clock_.SteadyNow();
    if (check_running_ && now >= check_deadline_) {
        LOG_ERROR("{} [{}] Version check not done within {} ms, its callers get a failed check.",
                  timings_.check_deadline.count());
        AnswerCheckWaiters(false, true);
    }
    if (task_started_ && task_due_set_ && now >= task_due_) {
        TaskCycle();
    }
}

void UpgradeManagememt::SetState(FirmwareState s) {
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        state_ = s;
    }
    ReportFirmwareStatus();
}

// Machine thread only (the one writer of state_ and record_), so both can be
// read here without data_mutex_; the status line is set outside that lock.
void UpgradeManagememt::ReportFirmwareStatus() {
    ServiceStatus::Instance().Set(
        "firmware", state_ == Downloading  ? "firmware " + record_.fullversion + " downloading"
                    : state_ == Downloaded ? "firmware " + record_.fullversion + " downloaded"
                                           : "");
}

void UpgradeManagememt::StartCheck(CheckWaiter waiter) {
    if (check_waiters_.size() >= kMaxCheckWaiters) {
        LOG_ERROR("{} [{}] {} callers wait for the version check already, one more fails.",
                  check_waiters_.size());
        AnswerWaiter(waiter, false, true);
        return;
    }
    check_waiters_.push_back(std::move(waiter));
    if (check_running_) {
        LOG_INFO("{} [{}] A version check is running, waiting for its result.");
        return;
    }
    const std::uint64_t generation = ++check_generation_;
    auto outcome = std::make_shared<CheckOutcome>();
    const bool started = transfer_.TryStart(
        [this, outcome] { *outcome = RunVersionCheck(); },
        [this, generation, outcome] {
            Post([this, generation, outcome] { OnCheckDone(generation, *outcome); }, "check result",
                 true);
        });
    if (!started) {
        // Only a check abandoned at its deadline can still hold the thread.
        LOG_ERROR("{} [{}] The previous version check still runs, no new one.");
        AnswerCheckWaiters(false, true);
        return;
    }
    check_running_ = true;
    check_deadline_ = clock_.SteadyNow() + timings_.check_deadline;
}

void UpgradeManagememt::OnCheckDone(std::uint64_t generation, const CheckOutcome& outcome) {
    const bool result = ApplyCheckOutcome(outcome);
    if (check_running_ && generation == check_generation_) {
        AnswerCheckWaiters(result, false);
    }
}

bool UpgradeManagememt::ApplyCheckOutcome(const CheckOutcome& outcome) {
    const bool found_new = ApplyCheckOutcomeLocked(outcome);
    ReportFirmwareStatus();  // a check may find the image already downloaded
    return found_new;
}

bool UpgradeManagememt::ApplyCheckOutcomeLocked(const CheckOutcome& outcome) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (outcome.got_urls) {
        desc_url_ = outcome.desc_url;
        record_.url = outcome.firmware_url;
    }
    if (outcome.desc_doc) {
        desc_doc_ = outcome.desc_doc;
    }
    // A download that began meanwhile owns the state and the record.
    const bool downloading = state_ == Downloading;
    switch (outcome.kind) {
        case CheckOutcome::kSyncFailed:
            state_ = downloading ? state_ : NoDescription;
            return false;
        case CheckOutcome::kIncomplete:
            return false;
        case CheckOutcome::kSame:
            state_ = downloading ? state_ : NotDownloaded;
            return false;
        case CheckOutcome::kNew:
            if (!downloading) {
                FirmwareRecord found = outcome.found;
                found.url = record_.url;
                record_ = std::move(found);
                state_ = outcome.verified ? Downloaded : NotDownloaded;
            }
            return true;
    }
    return false;
}

void UpgradeManagememt::AnswerCheckWaiters(bool result, bool timed_out) {
    check_running_ = false;
    std::vector<CheckWaiter> waiters;
    waiters.swap(check_waiters_);
    // Answers first, then what may start work: an installation before a
    // download, so a download that follows finds the claim.
    std::stable_sort(
        waiters.begin(), waiters.end(), [](const CheckWaiter& a, const CheckWaiter& b) {
            auto rank = [](CheckWaiter::Kind k) {
                return k == CheckWaiter::kInstall ? 1 : k == CheckWaiter::kDownload ? 2 : 0;
            };
            return rank(a.kind) < rank(b.kind);
        });
    for (CheckWaiter& w : waiters) {
        AnswerWaiter(w, result, timed_out);
    }
}

void UpgradeManagememt::AnswerWaiter(CheckWaiter& w, bool result, bool timed_out) {
    const bool has_new = result && !timed_out;
    switch (w.kind) {
        case CheckWaiter::kRequest:
            if (timed_out) {
                Respond(json{{"has_new", false}, {"state", kStateFailed}}, w.id);
            } else {
                AnswerCheckRequest(w.id, has_new);
            }
            break;
        case CheckWaiter::kCaller:
            w.deliver(has_new);
            break;
        case CheckWaiter::kTask:
            TaskReport(!timed_out && state_ != NoDescription, has_new);
            break;
        case CheckWaiter::kInstall:
            ContinueRemoteInstall(w.id, has_new);
            break;
        case CheckWaiter::kDownload:
            ContinueDownload(has_new);
            break;
    }
}

// ---------------------------------------------------------------------------
// Methods

void UpgradeManagememt::Respond(const json& result, std::int64_t id) {
    endpoints_.Respond(result, id);
}

void UpgradeManagememt::Refuse(const char* why, std::int64_t id) {
    Respond(json{{"message", why}, {"state", kStateFailed}}, id);
}

void UpgradeManagememt::ReqCallbackSystemUpgradeCheckRemote(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, kMethodCheckRemote, request, [this](const json& message) {
        const std::int64_t id = rpckit::RequestId(message);
        Post([this, id] { OnCheckRequest(id); }, kMethodCheckRemote);
    });
}

void UpgradeManagememt::OnCheckRequest(std::int64_t id) {
    if (state_ == Downloading) {
        AnswerCheckRequest(id, true);
        return;
    }
    StartCheck(CheckWaiter{CheckWaiter::kRequest, id});
}

void UpgradeManagememt::AnswerCheckRequest(std::int64_t id, bool has_new) {
    json result = json::object();
    result["state"] = state_ == NoDescription ? kStateFailed : kStateSuccess;
    if (!has_new) {
        result["has_new"] = false;
    } else {
        result["has_new"] = true;
        result["version"] = record_.version;
        result["fullversion"] = record_.fullversion;
        result["size"] = record_.size;
        result["url"] = record_.url;
        result["has_downloaded"] = state_ == Downloaded;
        result["is_downloading"] = state_ == Downloading;
        result["release_notes"] = record_.release_notes;
    }
    Respond(result, id);
}

void UpgradeManagememt::ReqCallbackSystemUpgradeDownloadFirmware(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, kMethodDownload, request, [this](const json& message) {
        const json* params = rpckit::RequiredParams(kLogTag, kMethodDownload, message,
                                                    {"fullversion"}, "miss fullversion parameter.");
        if (params == nullptr) {
            return;
        }
        std::string fullversion = rpckit::Member<std::string>(*params, "fullversion");
        const std::int64_t id = rpckit::RequestId(message);
        // The answer never waits for the download; its outcome is notified.
        if (Post([this, fullversion] { OnDownloadRequest(fullversion); }, kMethodDownload)) {
            Respond(json{{"state", kStateSuccess}}, id);
        }
    });
}

void UpgradeManagememt::DownloadFirmware(const std::string& fullversion) {
    Post([this, fullversion] { OnDownloadRequest(fullversion); }, kMethodDownload);
}

void UpgradeManagememt::OnDownloadRequest(const std::string& fullversion) {
    requested_fullversion_ = fullversion;
    if (fullversion != "new") {
        LOG_WARN("{} [{}] Do not support fullversion parameter.");
        return;
    }
    if (download_pending_) {
        // One download is already on its way (waiting for its check).
        LOG_INFO("{} [{}] Firmware state is {}, no longer repeat the download process.",
                 static_cast<int>(Downloading));
        return;
    }
    if (state_ == Downloading) {
        ContinueDownload(true);
        return;
    }
    download_pending_ = true;
    StartCheck(CheckWaiter{CheckWaiter::kDownload});
}

void UpgradeManagememt::ContinueDownload(bool has_new) {
    download_pending_ = false;
    if (!has_new) {
        NotifyUpgradeResult(kStateFailed, "download", "check remote version number failed");
        return;
    }
    if (state_ == Downloading || state_ == Downloaded) {
        LOG_INFO("{} [{}] Firmware state is {}, no longer repeat the download process.", state_);
        return;
    }
    PrepareFolderIfFree();
    if (folder_pending_ || (installing_ && SameFile(installing_path_, record_.file_path))) {
        // Rewriting an image under a running upgrade script would hand it a
        // torn file; a script from before a restart may read any of them.
        LOG_WARN("{} [{}] {} is being installed, no download.", LogExcerpt(record_.file_path));
        NotifyUpgradeResult(kStateFailed, "download", "download firmware failed");
        return;
    }
    RemoveOtherImages(record_.file_path);
    if (!HasRoomFor(record_)) {
        NotifyUpgradeResult(kStateFailed, "download", "download firmware failed");
        LOG_ERROR("{} [{}] Download failed! ret= {}", kDownloadFailed);
        return;
    }
    SetState(Downloading);
    StartTransfer();
}

void UpgradeManagememt::StartTransfer() {
    const FirmwareRecord rec = record_;
    struct Result {
        int ret = kDownloadFailed;
        bool verified = false;
    };
    auto result = std::make_shared<Result>();
    const bool started = transfer_.TryStart(
        [this, rec, result] {
            bool resumed = false;
            result->ret = TransferImage(rec, &resumed);
            result->verified =
                result->ret == kDownloadOk && CheckFirmwareFile(rec.file_path, rec.size, rec.md5);
            if (result->ret == kDownloadOk && !result->verified && resumed) {
                // The whole image decides; a resumed one that fails starts
                // clean next time.
                std::error_code ec;
                std::filesystem::remove(rec.file_path, ec);
                LOG_INFO("{} [{}] Removed the resumed firmware {}: it failed the check.",
                         LogExcerpt(rec.file_path));
            }
        },
        [this, result] {
            Post([this, result] { OnTransferDone(result->ret, result->verified); },
                 "download result", true);
        });
    if (!started) {
        OnTransferDone(kDownloadFailed, false);
    }
}

void UpgradeManagememt::OnTransferDone(int ret, bool verified) {
    // The state is set before the outcome goes out: a client reacting to it
    // finds the new state.
    if (ret == kDownloadTooLong) {
        // Longer than described is a wrong size, as a short image is.
        SetState(NotDownloaded);
        NotifyUpgradeResult(kStateFailed, "download", "firmware check failed");
        LOG_INFO("{} [{}] Downloaded firmware check failed.");
        return;
    }
    if (ret != kDownloadOk) {
        SetState(NotDownloaded);
        NotifyUpgradeResult(kStateFailed, "download",
                            ret == kDownloadAborted ? "network abort" : "download firmware failed");
        LOG_ERROR("{} [{}] Download failed! ret= {}", ret);
        return;
    }
    SetState(verified ? Downloaded : NotDownloaded);
    if (verified) {
        NotifyUpgradeResult(kStateSuccess, "download");
        LOG_INFO("{} [{}] Download completed successfully!");
    } else {
        NotifyUpgradeResult(kStateFailed, "download", "firmware check failed");
        LOG_INFO("{} [{}] Downloaded firmware check failed.");
    }
}

void UpgradeManagememt::ReqCallbackSystemUpgrade(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, kMethodUpgrade, request, [this](const json& message) {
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
            // A FIFO would hold the script (and so the claim) for ever; a
            // relative path or an option-like one means nothing to it.
            if (const char* why = LocalPathRefusal(path)) {
                LOG_WARN("{} [{}] {}: {}, request {} refused.", why, LogExcerpt(path), id);
                Refuse(why, id);
                return;
            }
        }
        Post([this, id, type, path] { OnInstallRequest(id, type, path); }, kMethodUpgrade);
    });
}

void UpgradeManagememt::OnInstallRequest(std::int64_t id, const std::string& type,
                                         std::string path) {
    // Two scripts installing at once would both write the flash.
    if (installing_) {
        LOG_WARN("{} [{}] An upgrade is already running, request {} refused.", id);
        Refuse(kRefusedInstalling, id);
        return;
    }
    PrepareFolderIfFree();
    const int lock_fd = TakeInstallLock(paths_.install_lock_file);
    if (lock_fd == kLockHeld) {
        LOG_WARN("{} [{}] An upgrade is already running, request {} refused.", id);
        Refuse(kRefusedInstalling, id);
        return;
    }
    installing_ = true;
    install_lock_fd_ = lock_fd;
    if (type == "remote") {
        if (state_ == Downloading) {
            ContinueRemoteInstall(id, true);
        } else {
            StartCheck(CheckWaiter{CheckWaiter::kInstall, id});
        }
        return;
    }
    if (state_ == Downloading && SameFile(path, record_.file_path)) {
        // The script must not read an image that a transfer is still writing.
        LOG_WARN("{} [{}] {} is being downloaded, request {} refused.", LogExcerpt(path), id);
        ReleaseInstall();
        Refuse(kRefusedDownloading, id);
        return;
    }
    StartInstall(id, path);
}

void UpgradeManagememt::ContinueRemoteInstall(std::int64_t id, bool has_new) {
    // The claim is given back before a refusal goes out, so a caller that
    // retries at once is not refused by its own request.
    if (!has_new) {
        ReleaseInstall();
        Refuse(kRefusedNoVersion, id);
        return;
    }
    if (state_ != Downloaded) {
        ReleaseInstall();
        Refuse(kRefusedNotDownloaded, id);
        return;
    }
    StartInstall(id, record_.file_path);
}

void UpgradeManagememt::ReleaseInstall() {
    installing_ = false;
    installing_path_.clear();
    if (install_lock_fd_ >= 0) {
        ::close(install_lock_fd_);
        install_lock_fd_ = -1;
    }
}

void UpgradeManagememt::StartInstall(std::int64_t id, const std::string& path) {
    upgrade_file_path_ = path;
    installing_path_ = path;
    const int lock_fd = install_lock_fd_;
    install_lock_fd_ = -1;  // the script's job closes it when the script ends
    const bool started = installer_.TryStart(
        [this, path, lock_fd] { RunUpgradeScript(path, lock_fd); },
        [this, path] { Post([this, path] { OnInstallDone(path); }, "upgrade result", true); });
    if (!started) {
        if (lock_fd >= 0) {
            ::close(lock_fd);
        }
        ReleaseInstall();
        Refuse(kRefusedInstalling, id);
        return;
    }
    Respond(json{{"state", kStateSuccess}}, id);
}

void UpgradeManagememt::RunUpgradeScript(const std::string& path, int lock_fd) {
    // No shell: the path reaches the script as one argument whatever it
    // holds. The logged form is how a shell would have to spell it.
    ScriptRequest script;
    const StatusNote note("installation", "installation running");
    script.argv = {paths_.upgrade_script, "upgrade", "all", path};
    script.env = InheritedEnvironment();
    if (lock_fd >= 0) {
        // The script holds the lock for as long as it (or what it starts) runs,
        // beyond this service's own end.
        script.pass_fd = lock_fd;
    }
    LOG_DEBUG("{} [{}] cmd = {}",
              LogExcerpt(paths_.upgrade_script + " upgrade all " + ShellQuote(path)));
    RunScript(script);
    if (lock_fd >= 0) {
        ::close(lock_fd);
    }
}

void UpgradeManagememt::OnInstallDone(const std::string& path) {
    ReleaseInstall();
    // The script only returns when the installation did not take place.
    if (NotifyUpgradeResult(kStateFailed, "upgrade", "system upgrade failed") == kRpcOk) {
        LOG_INFO("{} [{}] Send notify_system_upgrade done, upgrade filepath = {}",
                 LogExcerpt(path));
    }
}

// ---------------------------------------------------------------------------
// The periodic check: 60 s after a failed check or once a new version is
// known (then only reported, never checked again), a day otherwise.

void UpgradeManagememt::TaskCycle() {
    task_due_set_ = false;
    if (!task_checks_ || state_ == Downloading) {
        TaskReport(true, true);
        return;
    }
    StartCheck(CheckWaiter{CheckWaiter::kTask});
}

void UpgradeManagememt::TaskReport(bool ok, bool has_new) {
    LOG_INFO("{} [{}] Check remote firmware result, check new: {}, has new: {}, has downloaded: {}",
             ok, has_new, state_ == Downloaded);
    // The next cycle is timed before the notification goes out, so a client
    // that reacts to it counts the pause from the right moment.
    task_due_ = clock_.SteadyNow() + (ok && !has_new ? timings_.check_idle : timings_.check_retry);
    task_due_set_ = true;
    if (!ok) {
        NotifyCheckRemote(kStateFailed, false, false, false, "", "");
        return;
    }
    if (has_new) {
        task_checks_ = false;
    }
    NotifyCheckRemote(kStateSuccess, has_new, state_ == Downloaded, state_ == Downloading,
                      record_.version, record_.fullversion);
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
