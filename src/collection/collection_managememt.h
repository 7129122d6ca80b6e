// The "system.collect_sysinfo" service: runs the board's collection script on
// a detached thread per accepted request, reports the archive and, as asked,
// uploads it to S3 (FileUploader) and/or copies it to the USB disk, with one
// "notify_collect_sysinfo" notification per outcome.
//
// Owns the uploader and shares the endpoints. Threads: the Association calls
// run at start-up on the main thread; the request handler runs on a worker of
// the server endpoint; each collection runs on its own detached thread.
// Locks: the bindings hold the endpoints under their own lock; mutex_ guards
// the three flags of the latest request; collections_mutex_ guards the count of running
// collections, which the destructor waits on (the service never destroys the
// manager; tests do).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "collection/file_uploader.h"
#include "jsonrpc/method_kit.h"

inline constexpr char kProcMountsFile[] = "/proc/mounts";

// Where the collection runs and delivers; the board's paths by default.
struct CollectionOptions {
    std::string script = kCollectionScript;
    std::string output_dir = kCollectionOutputDir;  // ends with '/'
    std::string udisk_mount_point = kUdiskMountPoint;
    std::string proc_mounts = kProcMountsFile;
    DeviceItemReader get_item;  // empty: devinfo_get_item
    FileUploaderOptions uploader;
    Clock* clock = &SystemClock();  // the archive's timestamp
};

class CollectionManagememt {
public:
    explicit CollectionManagememt(const std::string& name, CollectionOptions options = {});
    ~CollectionManagememt();

    CollectionManagememt(const CollectionManagememt&) = delete;
    CollectionManagememt& operator=(const CollectionManagememt&) = delete;

    void AssociationJRPC(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client);
    void AssociationClientJRPC(const std::string& name, std::shared_ptr<JsonRPC> client);

    void ReqCallbackSystemCollectSysinfo(const JsonPtr& message, JsonRPC* endpoint);

    // True when any line of the mounts file contains `mount_point`.
    bool IsMounted(const std::string& mount_point) const;

    // The command line the collection thread runs for an archive path.
    std::string BuildCommand(bool encrypt, const std::string& archive_path) const;
    // Its argument vector.
    std::vector<std::string> CommandArgs(bool encrypt, const std::string& archive_path) const;

private:
    void StartCollection(const nlohmann::json& request, JsonRPC* endpoint);
    void CollectSysinfo(bool encrypt, bool upload, bool to_udisk);
    // True when the archive was stored in S3.
    bool UploadSysinfoFile(const std::string& archive_path);
    void CopySysinfoToUdisk(const std::string& archive_path);
    // "notify_collect_sysinfo" on the client endpoint; never throws.
    int Notify(const nlohmann::json& params_object);

    const std::string name_;
    const CollectionOptions options_;

    rpckit::EndpointBindings endpoints_;

    std::mutex mutex_;
    bool encrypt_ = true;    // guarded by mutex_
    bool upload_ = false;    // guarded by mutex_
    bool to_udisk_ = false;  // guarded by mutex_

    const std::shared_ptr<FileUploader> uploader_;

    std::mutex collections_mutex_;
    std::condition_variable collections_done_;
    int running_collections_ = 0;  // guarded by collections_mutex_
};
