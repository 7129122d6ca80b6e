// The "system.collect_sysinfo" service: runs the board's collection script,
// reports the archive and, as asked, uploads it to S3 (FileUploader) and/or
// copies it to the USB disk, with one "notify_collect_sysinfo" notification
// per outcome.
//
// Collections run one at a time, in the order they were accepted, on one
// collection thread (started with the first request): two never share an
// archive path or touch each other's files. At most `queue_limit` requests
// wait behind the running one; a request beyond that is answered
// {"message":"too many collections waiting","state":"failed"} and starts
// nothing.
//
// The archive is opened once when the script returns (a regular file at the
// name, no link followed); that descriptor serves the size, the upload and
// the USB copy. After each completed collection only the newest
// `kept_archives` archives of the service stay in the output folder.
//
// Owns the uploader and shares the endpoints. Threads: the Association calls
// run at start-up on the main thread; the request handler runs on a worker of
// the server endpoint; the collections run on the collection thread.
// Locks: the bindings hold the endpoints under their own lock; mutex_ guards
// the three flags of the latest request; queue_mutex_ guards the queue, the
// running flag and the stop flag. The destructor lets the queued collections
// finish and joins the thread (the service never destroys the manager; tests
// do).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "collection/file_uploader.h"
#include "jsonrpc/method_kit.h"

inline constexpr char kProcMountsFile[] = "/proc/mounts";
// Requests that may wait behind the running collection. Each one is a script
// run of tens of seconds, so more than this is a client gone wrong.
inline constexpr std::size_t kCollectionQueueLimit = 4;
// Archives of the service kept in the output folder, the newest ones (failed
// uploads included): /userdata also holds the firmware images.
inline constexpr std::size_t kKeptArchives = 10;

// Where the collection runs and delivers; the board's paths by default.
struct CollectionOptions {
    std::string script = kCollectionScript;
    std::string output_dir = kCollectionOutputDir;  // ends with '/'
    std::string udisk_mount_point = kUdiskMountPoint;
    std::string proc_mounts = kProcMountsFile;
    DeviceItemReader get_item;  // empty: devinfo_get_item
    FileUploaderOptions uploader;
    std::size_t queue_limit = kCollectionQueueLimit;
    std::size_t kept_archives = kKeptArchives;
    // 0: the build's setting (SYSTEM_MGMT_COLLECTION_TIMEOUT, 10 minutes).
    std::chrono::milliseconds script_timeout{0};
};

class CollectionManagememt {
public:
    // `clock`: the archive's timestamp and the uploader's credential lifetime.
    explicit CollectionManagememt(const std::string& name, CollectionOptions options = {},
                                  Clock& clock = SystemClock());
    ~CollectionManagememt();

    CollectionManagememt(const CollectionManagememt&) = delete;
    CollectionManagememt& operator=(const CollectionManagememt&) = delete;

    void AssociationJRPC(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client);
    void AssociationClientJRPC(const std::string& name, std::shared_ptr<JsonRPC> client);

    // "system.collect_sysinfo"; answers through the stored server endpoint, or
    // `endpoint` before one is bound.
    void ReqCallbackSystemCollectSysinfo(const JsonPtr& request, JsonRPC* endpoint);

    // True when any line of the mounts file contains `mount_point`.
    bool IsMounted(const std::string& mount_point) const;

    // The command line the collection thread runs for an archive path.
    std::string BuildCommand(bool encrypt, const std::string& archive_path) const;
    // Its argument vector.
    std::vector<std::string> CommandArgs(bool encrypt, const std::string& archive_path) const;

private:
    struct CollectionJob {
        bool encrypt;
        bool upload;
        bool to_udisk;
    };

    void StartCollection(const nlohmann::json& request, JsonRPC* endpoint);
    enum class EnqueueResult { kQueued, kFull, kNoThread };
    EnqueueResult Enqueue(const CollectionJob& job);
    void CollectionLoop();
    // One collection: script, "local" notification, deliveries, old archives.
    void CollectSysinfo(bool encrypt, bool upload, bool to_udisk);
    // A path no earlier collection of this process used and no entry of the
    // output folder occupies: the plain name, or with "-2", "-3", ... after
    // the timestamp when that second's name is taken.
    std::string NewArchivePath(const std::string& serial);
    // Runs the script to its end or its deadline; true when it was killed.
    bool RunCollectionScript(bool encrypt, const std::string& archive_path);
    // Sends the "local" notification: completed with `size`, or failed with
    // `failure` when that is not empty.
    void ReportLocal(const std::string& archive_path, std::uintmax_t size,
                     const std::string& failure);
    // The upload and/or the copy of the archive open at `fd`, then the
    // removal of an uploaded archive.
    void Deliver(const std::string& archive_path, int fd, bool upload, bool to_udisk);
    // True when the archive was stored in S3.
    bool UploadSysinfoFile(const std::string& archive_path, int fd);
    void CopySysinfoToUdisk(const std::string& archive_path, int fd);
    // Removes the oldest archives of the service beyond kept_archives, never
    // `current`; nothing else in the folder is touched.
    void RemoveOldArchives(const std::string& current);
    // "notify_collect_sysinfo" on the client endpoint; never throws.
    int Notify(const nlohmann::json& params_object);

    const std::string name_;
    const CollectionOptions options_;
    Clock& clock_;

    // Shared with the uploader, which calls mqtt_agent through the named
    // client bound here. Its own lock.
    const std::shared_ptr<rpckit::EndpointBindings> endpoints_;

    std::mutex mutex_;
    // The latest request's flags: written, never read (each collection
    // gets its own copy with its job).
    bool encrypt_ = true;    // guarded by mutex_
    bool upload_ = false;    // guarded by mutex_
    bool to_udisk_ = false;  // guarded by mutex_

    const std::shared_ptr<FileUploader> uploader_;

    // The last archive's name without counter, and its counter; only the
    // collection thread uses them.
    std::string last_plain_name_;
    int last_sequence_ = 0;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<CollectionJob> queue_;  // guarded by queue_mutex_
    bool stopping_ = false;            // guarded by queue_mutex_
    std::thread worker_;               // started under queue_mutex_, joined by the destructor
};
