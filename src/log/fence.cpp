#include "log/fence.h"

#include <spdlog/spdlog.h>

#include "log/log_excerpt.h"

void FenceSite::Report(const char* reason) const noexcept {
    // spdlog catches its own formatting and sink errors; LogExcerpt may still
    // run out of memory, and nothing may leave a fence.
    try {
        const std::string text = reason ? LogExcerpt(reason) : std::string("unknown exception");
        spdlog::error("{} [{}] {}{} {}", tag_, line_, subject_, what_, text);
    } catch (...) {
    }
}
