#include "collection/collection_managememt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "app/protocol.h"
#include "base/files.h"
#include "base/script_runner.h"
#include "base/service_status.h"
#include "collection/collection_config.h"
#include "log/fence.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[COLL]";

constexpr char kUploaderName[] = "upload file";
constexpr char kArchiveSuffix[] = "_collection.tar.gz";
constexpr char kTimestampFormat[] = "%Y%m%d%H%M%S";
constexpr char kQueueFullMessage[] = "too many collections waiting";
// Names tried for one second before the last one is taken anyway.
constexpr int kMaxSequence = 1000;

namespace fs = std::filesystem;

// True unless lstat says for sure that nothing is there.
bool Occupied(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return status.type() != fs::file_type::not_found;
}

// The error text std::filesystem gives a failed copy_file, which callers
// already see as "reason".
std::string CopyError(const std::string& from, const fs::path& to, int error) {
    return fs::filesystem_error("cannot copy file", from, to,
                                std::error_code(error, std::generic_category()))
        .what();
}

// The archive's descriptor, closed with it.
class ArchiveFile {
public:
    ArchiveFile() = default;
    explicit ArchiveFile(int fd) : fd_(fd) {}
    ArchiveFile(ArchiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ArchiveFile& operator=(ArchiveFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~ArchiveFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The archive the script left, opened once: a regular file at the name, or
// nothing, with *failure the error text a size query of the name gave.
ArchiveFile OpenArchive(const std::string& path, std::uintmax_t* size, std::string* failure) {
    // O_NOFOLLOW: a link at the name would hand on a file the script never
    // wrote. O_NONBLOCK: a FIFO must not hold the thread before fstat refuses it.
    ArchiveFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    int error = 0;
    if (!file || ::fstat(file.get(), &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP;  // as std::filesystem::file_size says
    }
    if (error != 0) {
        *failure = std::error_code(error, std::generic_category()).message();
        return ArchiveFile();
    }
    *size = static_cast<std::uintmax_t>(info.st_size);
    return file;
}

// An archive of the service in the output folder, ordered oldest first: by
// its timestamp, then its counter (numerically: "-10" after "-9").
struct ArchiveEntry {
    std::string timestamp;
    int counter = 1;
    std::string name;
    bool operator<(const ArchiveEntry& other) const {
        return std::tie(timestamp, counter, name) <
               std::tie(other.timestamp, other.counter, other.name);
    }
};

// The names NewArchivePath makes: 14 digits, a counter from "-2" on (at most
// four digits, no leading zero), "_", a serial of at least one character,
// "_collection.tar.gz".
bool ParseArchiveName(const std::string& name, ArchiveEntry* out) {
    static constexpr std::string_view kSuffix = "_collection.tar.gz";
    constexpr std::size_t kStampDigits = 14;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() < kStampDigits ||
        !std::all_of(name.begin(), name.begin() + kStampDigits, digit)) {
        return false;
    }
    std::size_t at = kStampDigits;
    int counter = 1;
    if (at < name.size() && name[at] == '-') {
        const std::size_t first = ++at;
        while (at < name.size() && digit(name[at])) {
            ++at;
        }
        const std::size_t digits = at - first;
        if (digits == 0 || digits > 4 || name[first] == '0') {
            return false;
        }
        counter = std::stoi(name.substr(first, digits));
        if (counter < 2) {
            return false;
        }
    }
    // "_", then the serial and the suffix.
    if (at >= name.size() || name[at] != '_' ||
        name.size() - at - 1 <= kSuffix.size() ||
        std::string_view(name).substr(name.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    out->timestamp = name.substr(0, kStampDigits);
    out->counter = counter;
    out->name = name;
    return true;
}

// The service's archives in `dir`: regular files (lstat) with an archive's
// name. False, logged, when the folder cannot be read.
bool ListArchives(const std::string& dir, std::vector<ArchiveEntry>* out) {
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        ArchiveEntry entry;
        std::error_code type_error;
        if (ParseArchiveName(it->path().filename().string(), &entry) &&
            it->symlink_status(type_error).type() == fs::file_type::regular) {
            out->push_back(std::move(entry));
        }
    }
    if (error) {
        LOG_ERROR("{} [{}] cannot list the archives in {}: {}", dir, error.message());
        return false;
    }
    return true;
}

// The uploader reads the serial number through the same seam as the collection.
FileUploaderOptions UploaderOptions(const CollectionOptions& options) {
    FileUploaderOptions uploader = options.uploader;
    if (!uploader.get_item) {
        uploader.get_item = options.get_item;
    }
    return uploader;
}

// Reads one boolean flag; any other JSON type takes the default.
bool FlagOrDefault(const nlohmann::json& params, const char* name, bool fallback) {
    const nlohmann::json& value = params[name];
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (fallback) {
        LOG_WARN("{} [{}] {} parameter may be in wrong format, use default true.", name);
    } else {
        LOG_WARN("{} [{}] {} parameter may be in wrong format, use default false.", name);
    }
    return fallback;
}

const rpckit::AssociationTexts kAssociationTexts = {
    "Collection [server] is associated with a JRPC interface.",
    "Collection [client] is associated with a JRPC interface.",
    "Collection [client:{}] is already exists.",
    "Collection [client:{}] is associated with a JRPC interface.",
};
}  // namespace

CollectionManagememt::CollectionManagememt(const std::string& name, CollectionOptions options,
                                           Clock& clock)
    : name_(name),
      options_(std::move(options)),
      clock_(clock),
      endpoints_(std::make_shared<rpckit::EndpointBindings>(kLogTag, kAssociationTexts)),
      uploader_(std::make_shared<FileUploader>(kUploaderName, UploaderOptions(options_), endpoints_,
                                               clock)) {
    LOG_INFO("{} [{}] CollectionManagememt name: {}", name_);
}

CollectionManagememt::~CollectionManagememt() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void CollectionManagememt::AssociationJRPC(std::shared_ptr<JsonRPC> server,
                                           std::shared_ptr<JsonRPC> client) {
    endpoints_->Associate(
        this, std::move(server), std::move(client),
        {{protocol::kCollectSysinfo, &CollectionManagememt::ReqCallbackSystemCollectSysinfo}});
}

void CollectionManagememt::AssociationClientJRPC(const std::string& name,
                                                 std::shared_ptr<JsonRPC> client) {
    if (!endpoints_->AssociatePeer(name, client)) {
        return;
    }
    if (name == kAgentClientName) {
        // The uploader shares endpoints_: this sets the same entry again, with its line.
        uploader_->AssociationJRPC(client);
        LOG_INFO("{} [{}] upload file is associated with mqtt_agent JRPC interface.");
    }
}

void CollectionManagememt::ReqCallbackSystemCollectSysinfo(const JsonPtr& request,
                                                           JsonRPC* endpoint) {
    rpckit::Serve(kLogTag, protocol::kCollectSysinfo, request,
                  [&](const nlohmann::json& message) { StartCollection(message, endpoint); });
}

void CollectionManagememt::StartCollection(const nlohmann::json& request, JsonRPC* endpoint) {
    const nlohmann::json* found = rpckit::RequiredParams(
        kLogTag, protocol::kCollectSysinfo, request, {"encrypt", "upload", "to_udisk"},
        "miss encrypt or upload or to_udisk parameter.");
    if (found == nullptr) {
        return;
    }
    const nlohmann::json& params = *found;
    const bool encrypt = FlagOrDefault(params, "encrypt", true);
    const bool upload = FlagOrDefault(params, "upload", false);
    const bool to_udisk = FlagOrDefault(params, "to_udisk", false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        encrypt_ = encrypt;
        upload_ = upload;
        to_udisk_ = to_udisk;
    }

    const EnqueueResult queued = Enqueue({encrypt, upload, to_udisk});
    if (queued == EnqueueResult::kNoThread) {
        return;  // logged
    }
    if (queued == EnqueueResult::kFull) {
        endpoints_->Respond(
            nlohmann::json{{"message", kQueueFullMessage}, {"state", protocol::kStateFailed}},
            rpckit::RequestId(request), endpoint);
        return;
    }

    // The collection runs whatever the id; an id that is not a number only
    // goes unanswered (the fence logs it).
    endpoints_->Respond(nlohmann::json{{"state", protocol::kStateSuccess}},
                        rpckit::RequestId(request), endpoint);
}

CollectionManagememt::EnqueueResult CollectionManagememt::Enqueue(const CollectionJob& job) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= options_.queue_limit) {
        LOG_WARN("{} [{}] collection refused: {} already waiting.", queue_.size());
        return EnqueueResult::kFull;
    }
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { CollectionLoop(); });
        } catch (const std::system_error& e) {
            LOG_ERROR("{} [{}] cannot start the collection thread: {}", e.what());
            return EnqueueResult::kNoThread;
        }
    }
    queue_.push_back(job);
    queue_changed_.notify_all();
    return EnqueueResult::kQueued;
}

void CollectionManagememt::CollectionLoop() {
    for (;;) {
        CollectionJob job{};
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping, and every accepted collection has run
            }
            job = queue_.front();
            queue_.pop_front();
        }
        const StatusNote note("collection", "collection running");
        // One collection's failure must not end the thread the later ones run on.
        Fenced({kLogTag, "collection ended by an exception:"},
               [&] { CollectSysinfo(job.encrypt, job.upload, job.to_udisk); });
    }
}

std::vector<std::string> CollectionManagememt::CommandArgs(bool encrypt,
                                                           const std::string& archive_path) const {
    return {options_.script, encrypt ? "yes" : "no", archive_path};
}

std::string CollectionManagememt::BuildCommand(bool encrypt,
                                               const std::string& archive_path) const {
    std::string command;
    for (const std::string& arg : CommandArgs(encrypt, archive_path)) {
        command += (command.empty() ? "" : " ") + ShellQuote(arg, Quoting::kWhenNeeded);
    }
    return command;
}

void CollectionManagememt::CollectSysinfo(bool encrypt, bool upload, bool to_udisk) {
    const std::string archive = NewArchivePath(ReadSerialNumber(options_.get_item));
    const bool timed_out = RunCollectionScript(encrypt, archive);

    ArchiveFile file;
    std::uintmax_t size = 0;
    std::string failure = "collection script timed out";
    if (!timed_out) {
        file = OpenArchive(archive, &size, &failure);
    }
    ReportLocal(archive, size, file ? "" : failure);
    if (!file) {
        return;
    }
    Deliver(archive, file.get(), upload, to_udisk);
    RemoveOldArchives(archive);
}

bool CollectionManagememt::RunCollectionScript(bool encrypt, const std::string& archive_path) {
    LOG_DEBUG("{} [{}] cmd = {}", BuildCommand(encrypt, archive_path));
    ScriptRequest script;
    script.argv = CommandArgs(encrypt, archive_path);  // default environment: no credentials
    script.timeout = options_.script_timeout.count() > 0
                         ? options_.script_timeout
                         : std::chrono::seconds(kCollectionScriptTimeoutSeconds);
    script.clock = &clock_;
    // Only the archive tells whether the script worked, unless it hung.
    if (!RunScript(script).timed_out) {
        return false;
    }
    LOG_ERROR("{} [{}] collection script killed after {} ms", script.timeout->count());
    // Whatever it left is incomplete: neither reported nor kept.
    std::error_code ignored;
    fs::remove(archive_path, ignored);
    return true;
}

void CollectionManagememt::ReportLocal(const std::string& archive_path, std::uintmax_t size,
                                       const std::string& failure) {
    nlohmann::json local = {{"type", "local"}};
    if (!failure.empty()) {
        local["state"] = protocol::kStateFailed;
        local["reason"] = failure;
    } else {
        local["state"] = protocol::kStateCompleted;
        local["filepath"] = archive_path;
        local["filesize"] = size;
    }
    const int ret = Notify(local);
    if (ret != 0) {
        LOG_ERROR("{} [{}] Send notify_collect_sysinfo [local] error, ret = {}", ret);
    }
    LOG_DEBUG("{} [{}] Send notify_collect_sysinfo [local] done, filepath = {}", archive_path);
}

void CollectionManagememt::Deliver(const std::string& archive_path, int fd, bool upload,
                                   bool to_udisk) {
    bool uploaded = false;
    if (upload) {
        uploaded = UploadSysinfoFile(archive_path, fd);
    }
    if (to_udisk) {
        CopySysinfoToUdisk(archive_path, fd);
    }
    if (upload && !uploaded) {
        // The only copy of what the client asked to deliver: keep it.
        LOG_INFO("{} [{}] upload failed, keep {}", archive_path);
    }
    if (upload && uploaded) {
        try {
            // Only the archive itself: whatever else took its name since
            // (a folder, a link) is not the service's to delete.
            if (fs::is_regular_file(fs::symlink_status(archive_path))) {
                fs::remove(archive_path);
            }
        } catch (const fs::filesystem_error& e) {
            LOG_ERROR("{} [{}] filesystem error: {}", e.what());
        }
    }
}

std::string CollectionManagememt::NewArchivePath(const std::string& serial) {
    const std::string timestamp = clock_.FormatLocalTime(kTimestampFormat);
    const std::string tail = "_" + serial + kArchiveSuffix;
    // A name used earlier may be gone by now (uploaded and removed) and still
    // name an object in S3: never reuse it, even when no file is left. A file
    // of that name on the USB disk is no reason to skip one: that copy fails.
    int sequence = timestamp + tail == last_plain_name_ ? last_sequence_ + 1 : 1;
    std::string name;
    for (;; ++sequence) {
        name = timestamp + (sequence == 1 ? "" : "-" + std::to_string(sequence)) + tail;
        if (sequence >= kMaxSequence || !Occupied(options_.output_dir + name)) {
            break;
        }
    }
    last_plain_name_ = timestamp + tail;
    last_sequence_ = sequence;
    return options_.output_dir + name;
}

bool CollectionManagememt::UploadSysinfoFile(const std::string& archive_path, int fd) {
    const std::string object_name = fs::path(archive_path).filename().string();
    const int status = uploader_->PushFile(archive_path, fd, object_name);
    const std::string url = uploader_->GetFileUrl(object_name);

    nlohmann::json result = {{"type", "upload"}};
    if (status == 0) {
        result["state"] = protocol::kStateCompleted;
        result["url"] = url;
    } else {
        result["state"] = protocol::kStateFailed;
        result["reason"] = "push failed";
    }
    const int ret = Notify(result);
    if (ret != 0) {
        LOG_ERROR("{} [{}] Send notify_collect_sysinfo [upload] error, ret = {}", ret);
    }
    LOG_DEBUG("{} [{}] Send notify_collect_sysinfo [upload] done.");
    return status == 0;
}

void CollectionManagememt::CopySysinfoToUdisk(const std::string& archive_path, int fd) {
    const fs::path destination =
        fs::path(options_.udisk_mount_point) / fs::path(archive_path).filename();
    nlohmann::json result = {{"state", protocol::kStateFailed}, {"type", "to_udisk"}};

    struct stat info {};
    if (!IsMounted(options_.udisk_mount_point)) {
        result["reason"] = "udisk unmounted";
    } else if (::fstat(fd, &info) == 0 && info.st_nlink == 0) {
        result["reason"] = "file not exist";  // removed from the folder since it was opened
    } else {
        // Exclusive and durable: an older copy of the same name stays
        // untouched, and a failed copy leaves nothing that passes for the
        // archive.
        CopyOptions copy;
        copy.durable = true;
        const int error = CopyFileFrom(fd, destination.string(), copy).error;
        if (error == 0) {
            result["state"] = protocol::kStateCompleted;
        } else {
            const std::string text = CopyError(archive_path, destination, error);
            LOG_ERROR("{} [{}] filesystem error: {}", text);
            result["reason"] = text;
        }
    }

    const int ret = Notify(result);
    if (ret != 0) {
        LOG_ERROR("{} [{}] Send notify_collect_sysinfo [to_udisk] error, ret = {}", ret);
    }
    LOG_DEBUG("{} [{}] Send notify_collect_sysinfo [to_udisk] done.");
}

void CollectionManagememt::RemoveOldArchives(const std::string& current) {
    std::vector<ArchiveEntry> archives;
    if (!ListArchives(options_.output_dir, &archives) ||
        archives.size() <= options_.kept_archives) {
        return;
    }
    std::sort(archives.begin(), archives.end());
    std::size_t excess = archives.size() - options_.kept_archives;
    for (const ArchiveEntry& archive : archives) {
        if (excess == 0) {
            break;
        }
        const std::string path = options_.output_dir + archive.name;
        if (path == current) {
            continue;  // its clock may lag the others'; it is still the newest
        }
        --excess;
        std::error_code error;
        if (fs::remove(path, error)) {
            LOG_INFO("{} [{}] removed the old archive {}", path);
        } else if (error) {
            LOG_ERROR("{} [{}] cannot remove the old archive {}: {}", path, error.message());
        }
    }
}

bool CollectionManagememt::IsMounted(const std::string& mount_point) const {
    std::ifstream mounts(options_.proc_mounts);
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(mount_point) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int CollectionManagememt::Notify(const nlohmann::json& params_object) {
    return endpoints_->Notify(protocol::kNotifyCollectSysinfo, params_object);
}
