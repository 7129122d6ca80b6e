// The firmware-upgrade manager: serves "system.upgrade_check_remote",
// "system.upgrade_download_firmware" and "system.upgrade", runs the periodic
// remote check, downloads and verifies images and hands them to the board's
// upgrade script.
//
// One state machine on one thread. The machine thread owns the firmware
// state, the record, the description, the periodic check's schedule and the
// bookkeeping of the running check, download and installation. Handlers only
// read their parameters, post an event and return; the machine answers when
// it handles the event, so no request worker waits for a check, a transfer or
// a script. The blocking work runs on two threads the manager owns:
//   transfer_   one version check or one image download at a time (they
//               share the description file and the upgrade folder);
//   installer_  the upgrade script, which may run for as long as it takes.
// Their results come back to the machine as events. Three threads in all,
// whatever the number of requests.
// Locks:
//   queue_mutex_  the event queue and stop flag (bounded: a full queue drops
//                 the event with an err line).
//   data_mutex_   the machine-owned fields below, written only by the machine
//                 thread and read under it by the getters (tests, fuzzers).
//   endpoints_    (its own lock) the server and client endpoints and the
//                 named clients; used by the machine and by transfer_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "base/clock.h"
#include "jsonrpc/json_rpc.h"
#include "jsonrpc/method_kit.h"
#include "upgrade/job_thread.h"

enum FirmwareState : int {
    NoDescription = 0,
    NotDownloaded = 1,
    Downloading = 2,
    Downloaded = 3,
};

// Files the manager reads and writes; the defaults are the board's.
struct UpgradePaths {
    std::string tmp_dir = kUpgradeTmpDir;
    std::string desc_file = kRemoteFirmwareDescFile;
    std::string full_version_file = kFullVersionFile;
    std::string upgrade_script = kUpgradeScript;
    // Held (flock) by the upgrade script's process for as long as it runs,
    // so a restarted service sees an installation it did not start.
    std::string install_lock_file = kUpgradeLockFile;
};

// Waits and limits; the defaults are the service's. Tests shorten them.
struct UpgradeTimings {
    std::chrono::milliseconds check_retry{std::chrono::seconds(60)};  // failed check, or new found
    std::chrono::milliseconds check_idle{std::chrono::hours(24)};     // no new version
    double stall_timeout_seconds = 30;
    // The whole description fetch: a server that drips bytes must not hold
    // the check (and the callers waiting for it) for ever.
    std::int64_t description_deadline_seconds = 60;
    int agent_timeout_ms = 5000;
    int agent_retries = 1;
    // Callers of a check are answered as a failed check past this (the agent's
    // three attempts, the description's deadline and an image's MD5 pass fit).
    std::chrono::milliseconds check_deadline{std::chrono::seconds(150)};
    // Room kept free beside an image in the upgrade folder's filesystem.
    std::uint64_t free_space_margin_bytes = 16u * 1024 * 1024;
};

// What the last check that found a new version learned.
struct FirmwareRecord {
    std::string version;
    std::string fullversion;
    std::string url;  // firmware image URL
    std::uint32_t size = 0;
    std::string md5;
    nlohmann::json release_notes;
    std::string file_path;  // temporary upgrade directory / fullversion + ".bin"
};

// What one version check found, handed from transfer_ to the machine.
struct CheckOutcome {
    enum Kind { kSyncFailed, kIncomplete, kSame, kNew };
    Kind kind = kSyncFailed;
    bool got_urls = false;  // the agent answered: desc_url and firmware_url are new
    std::string desc_url;
    std::string firmware_url;
    JsonPtr desc_doc;       // set when a description was parsed
    FirmwareRecord found;   // kNew: the record, url aside
    bool verified = false;  // kNew: its image is on disk and verifies
};

class UpgradeManagememt {
public:
    // `clock`: the machine's timers and waits, the downloads' stall watchdog
    // and deadline.
    explicit UpgradeManagememt(const std::string& name, UpgradePaths paths = UpgradePaths{},
                               UpgradeTimings timings = UpgradeTimings{},
                               Clock& clock = SystemClock());
    // Stops the machine (the periodic check with it) and waits for the
    // running transfer and script. The server endpoint must no longer deliver
    // requests.
    ~UpgradeManagememt();
    UpgradeManagememt(const UpgradeManagememt&) = delete;
    UpgradeManagememt& operator=(const UpgradeManagememt&) = delete;

    void AssociationJRPC(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client);
    void AssociationClientJRPC(const std::string& name, std::shared_ptr<JsonRPC> endpoint);
    void StartCheckRemoteFirmwareTask();

    // The three methods; each answers through the stored server endpoint, not
    // `endpoint`, from the machine thread unless the answer needs no wait.
    void ReqCallbackSystemUpgradeCheckRemote(const JsonPtr& request, JsonRPC* endpoint);
    void ReqCallbackSystemUpgradeDownloadFirmware(const JsonPtr& request, JsonRPC* endpoint);
    void ReqCallbackSystemUpgrade(const JsonPtr& request, JsonRPC* endpoint);

    // 0 when sent; 13 for a state outside the accepted set; else the
    // endpoint's status.
    int NotifyUpgradeProgress(const std::string& state, double percent);
    int NotifyUpgradeResult(const std::string& state, const std::string& reason);
    int NotifyUpgradeResult(const std::string& state, const std::string& reason,
                            const std::string& message);
    int NotifyCheckRemote(const std::string& state, bool has_new, bool has_downloaded,
                          bool is_downloading, const std::string& version,
                          const std::string& fullversion);

    // Asks the machine for a download of `fullversion` ("new" is the only one
    // served); returns at once, the outcome is notified.
    void DownloadFirmware(const std::string& fullversion);

    // Version check. GetFirmwareDescURL and SyncFirmwareDescription run on
    // the calling thread and touch no machine state (the URLs go to `out`).
    int GetFirmwareDescURL(CheckOutcome* out = nullptr);
    bool SyncFirmwareDescription(CheckOutcome* out = nullptr);
    // Runs one check through the machine (joining a running one) and waits
    // for its result, at most the check deadline. Never call it from a
    // request worker: it is for tools and tests.
    bool CheckNewVersion();
    void RemoveOldFirmwareFiles();
    // True when the file at `path` has exactly `size` bytes and the MD5 `md5`
    // (hexadecimal, either case).
    static bool CheckFirmwareFile(const std::string& path, std::uint32_t size,
                                  const std::string& md5);

    FirmwareState GetFirmwareState() const;
    FirmwareRecord GetFirmwareRecord() const;

private:
    // Who waits for the running check's result.
    struct CheckWaiter {
        enum Kind { kRequest, kDownload, kInstall, kTask, kCaller };
        explicit CheckWaiter(Kind k, std::int64_t request_id = 0) : kind(k), id(request_id) {}
        Kind kind;
        std::int64_t id = 0;                // kRequest, kInstall: the request's id
        std::function<void(bool)> deliver;  // kCaller
    };
    using Event = std::function<void()>;

    // -- any thread
    // Queues `event` for the machine; false (logged) when the queue is full
    // or the machine has stopped.
    // Results of the manager's own jobs are `internal`: bounded by the jobs,
    // never dropped.
    bool Post(Event event, const char* what, bool internal = false);
    int Notify(const char* method, nlohmann::json params);
    void Respond(const nlohmann::json& result, std::int64_t id);
    void Refuse(const char* why, std::int64_t id);

    // -- machine thread
    void MachineLoop();
    Clock::SteadyTime NextWake() const;
    void OnTimers();
    void SetState(FirmwareState s);
    // The firmware part of the service's status line, from state_ and record_.
    void ReportFirmwareStatus();
    void StartCheck(CheckWaiter waiter);
    void OnCheckDone(std::uint64_t generation, const CheckOutcome& outcome);
    // Ends the running check for its waiters with `result`; `timed_out`
    // answers them as a failed check.
    void AnswerCheckWaiters(bool result, bool timed_out);
    void AnswerWaiter(CheckWaiter& waiter, bool result, bool timed_out);
    bool ApplyCheckOutcome(const CheckOutcome& outcome);
    bool ApplyCheckOutcomeLocked(const CheckOutcome& outcome);
    void AnswerCheckRequest(std::int64_t id, bool has_new);
    void OnCheckRequest(std::int64_t id);
    void OnDownloadRequest(const std::string& fullversion);
    void ContinueDownload(bool has_new);
    void StartTransfer();
    void OnTransferDone(int ret, bool verified);
    void OnInstallRequest(std::int64_t id, const std::string& type, std::string path);
    void ContinueRemoteInstall(std::int64_t id, bool has_new);
    void StartInstall(std::int64_t id, const std::string& path);
    // Gives the claim (and the lock, if still here) back.
    void ReleaseInstall();
    void OnInstallDone(const std::string& path);
    void TaskCycle();
    void TaskReport(bool ok, bool has_new);
    // Makes the upgrade folder a root-owned (the service's uid) directory,
    // then clears old images, once no installation from before a restart
    // holds the lock.
    void PrepareFolderIfFree();
    void EnsureFolder();
    // Removes images in the upgrade folder other than `keep` and the one a
    // script reads.
    void RemoveOtherImages(const std::string& keep);
    bool HasRoomFor(const FirmwareRecord& rec);

    // -- transfer_ and installer_
    CheckOutcome RunVersionCheck();
    // Download result, with kDownloadTooLong for an image past its size;
    // `resumed`: bytes of an earlier attempt were kept.
    int TransferImage(const FirmwareRecord& rec, bool* resumed);
    void RunUpgradeScript(const std::string& path, int lock_fd);

    const std::string name_;
    const UpgradePaths paths_;
    const UpgradeTimings timings_;
    Clock& clock_;

    rpckit::EndpointBindings endpoints_;

    // Machine-owned (machine thread only; see the lock notes at the top).
    mutable std::mutex data_mutex_;
    int state_ = NoDescription;           // written under data_mutex_
    FirmwareRecord record_;               // written under data_mutex_; url set by each agent answer
    std::string desc_url_;                // machine only
    JsonPtr desc_doc_;                    // machine only
    std::string upgrade_file_path_;       // machine only; what the last script was handed
    std::string requested_fullversion_;   // machine only; read by nothing else
    bool check_running_ = false;          // machine only
    std::uint64_t check_generation_ = 0;  // machine only; tells a late result from the current
    Clock::SteadyTime check_deadline_{};  // machine only
    std::vector<CheckWaiter> check_waiters_;  // machine only; bounded by kMaxCheckWaiters
    bool download_pending_ = false;           // machine only; a download waits for its check
    bool installing_ = false;                 // machine only; the claim, from request to script end
    std::string installing_path_;             // machine only; the image the script reads
    int install_lock_fd_ = -1;                // machine only; held from the claim to the script
    bool folder_pending_ = false;             // machine only; the folder still needs its check
    bool folder_held_logged_ = false;         // machine only
    bool task_started_ = false;               // machine only
    bool task_checks_ = true;                 // machine only; false once a new version is known
    bool task_due_set_ = false;               // machine only
    Clock::SteadyTime task_due_{};            // machine only

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Event> events_;     // guarded by queue_mutex_
    bool stopping_ = false;        // guarded by queue_mutex_
    bool task_requested_ = false;  // guarded by queue_mutex_; StartCheckRemoteFirmwareTask ran

    // Declared last: destroyed (joined) right after the destructor joins
    // machine_, while everything their jobs use still lives.
    JobThread transfer_{"transfer"};
    JobThread installer_{"installer"};
    std::thread machine_;
};
