#pragma once

#include <QtGlobal>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace smsc::test {

// Runs step while no file of this process can grow past size bytes, as on a full disk (a write
// past it fails with EFBIG instead of ending the process); the limit is lifted again afterwards.
template <typename Step> void OnAFullDisk(qint64 size, Step&& step) {
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit full = limit;
    full.rlim_cur = rlim_t(size);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    step();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous);
}

} // namespace smsc::test
