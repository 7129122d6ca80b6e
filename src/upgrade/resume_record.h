// The record kept beside a partial firmware image (<image>.resume): what the
// bytes on disk belong to, so that the next download of the same firmware
// asks only for the rest. Written when a transfer ends on a network failure,
// removed when a transfer starts, so it stands only beside bytes that were
// completely written. Plain file functions; called on the transfer thread.
#pragma once

#include <cstdint>
#include <string>

struct ResumeRecord {
    std::string fullversion;
    std::uint32_t size = 0;  // described size
    std::string md5;         // described MD5
    std::string url;
    std::string validator;   // the server's ETag, else its Last-Modified
    std::int64_t bytes = 0;  // bytes of the image on disk
};

std::string ResumeRecordPath(const std::string& image_path);
// False when there is none or it is damaged (logged); a damaged record means
// start over.
bool ReadResumeRecord(const std::string& path, ResumeRecord* out);
bool WriteResumeRecord(const std::string& path, const ResumeRecord& record);
