/*
 * Saves and loads a small JSON record that sits next to an image file. The writer and the reader
 * share six keys, so a key renamed in one must be renamed in the other. Reading is bounded in
 * length and nesting, and a record that fails to parse gives false, not an exception.
 */
#include "upgrade/resume_record.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "jsonrpc/json_bounds.h"
#include "log/log.h"
#include "log/log_excerpt.h"
#include "upgrade/log_tag.h"

namespace {
constexpr std::size_t kMaxRecordBytes = 16 * 1024;
constexpr int kMaxRecordNesting = 2;
constexpr char kSuffix[] = ".resume";
}  // namespace

std::string ResumeRecordPath(const std::string& image_path) {
    return image_path + kSuffix;
}

bool ReadResumeRecord(const std::string& path, ResumeRecord* out) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives false without a log line, unlike a damaged one.
    if (!in) {
        return false;
    }
    // The extra byte exposes an oversized file: 16384 bytes read as 16384 and pass, while 20000
    // stop at 16385 and are refused.
    std::string text(kMaxRecordBytes + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        // A file shorter than the buffer sets the eof and fail bits, so only bad() marks a real
        // read error.
        if (in.bad() || text.size() > kMaxRecordBytes) {
            throw std::runtime_error("unreadable or too long");
        }
        const nlohmann::json doc = ParseBounded(text.data(), text.size(), kMaxRecordNesting);
        // Filled locally because at() throws on a missing key and get() on a wrong type; the
        // caller's record changes only once all six fields have loaded.
        ResumeRecord r;
        r.fullversion = doc.at("fullversion").get<std::string>();
        r.size = doc.at("size").get<std::uint32_t>();
        r.md5 = doc.at("md5").get<std::string>();
        r.url = doc.at("url").get<std::string>();
        r.validator = doc.at("validator").get<std::string>();
        r.bytes = doc.at("bytes").get<std::int64_t>();
        *out = std::move(r);
        return true;
    } catch (const std::exception& e) {
        LOG_WARN("{} [{}] Damaged download record {}: {}; the download starts over.",
                 LogExcerpt(path), e.what());
        return false;
    }
}

bool WriteResumeRecord(const std::string& path, const ResumeRecord& record) {
    const nlohmann::json doc = {{"fullversion", record.fullversion},
                                {"size", record.size},
                                {"md5", record.md5},
                                {"url", record.url},
                                {"validator", record.validator},
                                {"bytes", record.bytes}};
    ReplaceFileOptions options;
    options.mode = 0600;
    std::string error;
    if (ReplaceFile(path, doc.dump(), options, &error) != ReplaceFileResult::kOk) {
        LOG_WARN("{} [{}] Cannot keep the download record {}: {}", LogExcerpt(path), error);
        return false;
    }
    return true;
}
