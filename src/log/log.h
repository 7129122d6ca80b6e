// Log-line convention shared by every module.
//
// Each line goes to spdlog's default logger with a format that starts with
// "{} [{}] ": the module's tag, then the source line of the statement. A .cpp
// file declares its tag once, before it logs:
//
//     namespace { constexpr const char kLogTag[] = "[MQEX]"; }
//
// and then writes the whole message text, the "{} [{}] " prefix included:
//
//     LOG_INFO("{} [{}] {}: subscribe: topic: {}, qos: {}", name, topic, qos);
//
// The _T forms take the tag explicitly, for the few places that log under a
// tag other than their file's (the wait table logs with the empty tag).
#pragma once

#include <spdlog/spdlog.h>

#define SM_LOG_AT(level, tag, fmt, ...) ::spdlog::level(fmt, tag, __LINE__, ##__VA_ARGS__)

#define LOG_TRACE(fmt, ...) SM_LOG_AT(trace, kLogTag, fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) SM_LOG_AT(debug, kLogTag, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) SM_LOG_AT(info, kLogTag, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) SM_LOG_AT(warn, kLogTag, fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) SM_LOG_AT(error, kLogTag, fmt, ##__VA_ARGS__)
#define LOG_CRITICAL(fmt, ...) SM_LOG_AT(critical, kLogTag, fmt, ##__VA_ARGS__)

#define LOG_DEBUG_T(tag, fmt, ...) SM_LOG_AT(debug, tag, fmt, ##__VA_ARGS__)
#define LOG_INFO_T(tag, fmt, ...) SM_LOG_AT(info, tag, fmt, ##__VA_ARGS__)
#define LOG_WARN_T(tag, fmt, ...) SM_LOG_AT(warn, tag, fmt, ##__VA_ARGS__)
#define LOG_ERROR_T(tag, fmt, ...) SM_LOG_AT(error, tag, fmt, ##__VA_ARGS__)
