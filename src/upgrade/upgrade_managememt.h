// The firmware-upgrade manager: serves "system.upgrade_check_remote",
// "system.upgrade_download_firmware" and "system.upgrade", runs the periodic
// remote check, downloads and verifies images and hands them to the board's
// upgrade script.
//
// Owns: the firmware state, the firmware record and the description it came
// from, the files under the temporary upgrade directory, the remote check task
// and the download and upgrade threads it starts.
// Threads: handlers run on the server endpoint's workers; the remote check
// task on its own thread; each download and each upgrade on a detached thread
// of its own. Association and Start calls come from the main thread.
// Locks (never held across a network call or a script):
//   check_mutex_     the running-check flag and the last check's result: one
//                    version check runs at a time (checks share the
//                    description file) and callers that arrive meanwhile
//                    wait for it and take its result. Never held together
//                    with record_mutex_.
//   record_mutex_    the firmware record, the description document, the two
//                    URLs, the requested fullversion, the upgrade file path
//                    and the installation claim; every write of state_
//                    happens under it, so a check never replaces Downloading
//                    and only one download can set it. state_ itself is
//                    atomic and read without the lock.
//   endpoints_       (its own lock) the server and client endpoints and the
//                    named clients.
//   check_task_      (its own lock) the check task's thread, flag and pauses.
//   jobs_mutex_      the count of running download and upgrade threads, which
//                    the destructor waits to reach zero.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "base/clock.h"
#include "base/periodic_task.h"
#include "jsonrpc/json_rpc.h"
#include "jsonrpc/method_kit.h"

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

class UpgradeManagememt {
public:
    // `clock`: the check task's pauses and the downloads' stall watchdog and
    // deadline.
    explicit UpgradeManagememt(const std::string& name, UpgradePaths paths = UpgradePaths{},
                               UpgradeTimings timings = UpgradeTimings{},
                               Clock& clock = SystemClock());
    // Stops the check task (waking its sleep) and waits for running downloads
    // and upgrades. The server endpoint must no longer deliver requests.
    ~UpgradeManagememt();
    UpgradeManagememt(const UpgradeManagememt&) = delete;
    UpgradeManagememt& operator=(const UpgradeManagememt&) = delete;

    void AssociationJRPC(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client);
    void AssociationClientJRPC(const std::string& name, std::shared_ptr<JsonRPC> endpoint);
    void StartCheckRemoteFirmwareTask();

    // The three methods; each answers through the stored server endpoint, not
    // `endpoint`.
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

    // Body of a download thread.
    void DownloadFirmware(const std::string& fullversion);

    // Version check.
    int GetFirmwareDescURL();
    bool SyncFirmwareDescription();
    bool CheckNewVersion();
    void RemoveOldFirmwareFiles();
    // True when the file at `path` has exactly `size` bytes and the MD5 `md5`
    // (hexadecimal, either case).
    static bool CheckFirmwareFile(const std::string& path, std::uint32_t size,
                                  const std::string& md5);

    FirmwareState GetFirmwareState() const { return static_cast<FirmwareState>(state_.load()); }
    FirmwareRecord GetFirmwareRecord() const;

private:
    // The installation claim of one "system.upgrade" request, given back when
    // it goes out of scope unless handed on to the upgrade thread.
    class InstallClaim;

    // One cycle of the remote check task: check (or, once a new version is
    // known, only report) and notify; returns the pause before the next.
    std::chrono::milliseconds CheckRemoteFirmwareTask();
    // One version check; CheckNewVersion shares its result with the callers
    // that arrive while it runs.
    bool RunVersionCheck();
    void UpgradeThread(const std::string& path);
    // Claims the installation, finds the image, starts the upgrade thread and
    // answers the request (a refusal included).
    void Install(bool remote, std::string path, std::int64_t id);
    // True when this request now holds the installation claim.
    bool ClaimInstallation();
    // Gives up the installation claim of a request that did not start a script.
    void ReleaseInstallClaim();
    // The verified image for a remote installation, in *path; else the refusal.
    const char* FindDownloadedImage(std::string* path);
    // Names `path` as the image being installed; false while a transfer writes it.
    bool ReserveImage(const std::string& path);
    void RefuseUpgrade(std::int64_t id, const char* why);
    // Takes Downloading and the record for a transfer; false (after its lines and
    // notification) when none is to start.
    bool ClaimDownload(FirmwareRecord* rec);
    // Stores a new version's record and its state, unless a download owns them.
    bool StoreNewVersion(FirmwareRecord found);
    // Starts `body` on a detached thread counted in active_jobs_.
    bool StartJob(std::function<void()> body);
    // Writes the state unless a download owns it. Caller holds record_mutex_.
    void SetStateUnlessDownloadingLocked(FirmwareState s);
    int Notify(const char* method, nlohmann::json params);

    const std::string name_;
    const UpgradePaths paths_;
    const UpgradeTimings timings_;
    Clock& clock_;

    mutable std::mutex record_mutex_;
    std::string upgrade_file_path_;          // guarded by record_mutex_; written, never read
    std::atomic<int> state_{NoDescription};  // written under record_mutex_
    std::string desc_url_;                   // guarded by record_mutex_
    JsonPtr desc_doc_;                       // guarded by record_mutex_
    FirmwareRecord record_;              // guarded by record_mutex_; url set by each agent answer
    std::string requested_fullversion_;  // guarded by record_mutex_; written, never read
    // One installation at a time: set by the request that starts (or is about
    // to start) the upgrade script, cleared when the script returns.
    bool installing_ = false;      // guarded by record_mutex_
    std::string installing_path_;  // guarded by record_mutex_; the image the script reads

    std::mutex check_mutex_;
    std::condition_variable check_cv_;  // signalled when a check ends
    bool check_running_ = false;        // guarded by check_mutex_
    std::uint64_t checks_done_ = 0;     // guarded by check_mutex_
    bool last_check_result_ = false;    // guarded by check_mutex_

    // The check task thread and its flag (Started); a failed cycle (an
    // exception) is retried like a failed check.
    PeriodicTask check_task_;
    // Set once a check found a new version: later cycles only report it.
    // The check task's thread alone.
    bool report_only_ = false;

    rpckit::EndpointBindings endpoints_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    int active_jobs_ = 0;  // guarded by jobs_mutex_
};
