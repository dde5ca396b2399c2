#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

namespace hostkernel::testing {

// A descriptor whose bytes can be read back in full, however many were
// written to it: a console, or a child's stdout or stderr.
class CapturedOutput {
public:
    CapturedOutput() : fd_(::memfd_create("captured", MFD_CLOEXEC))
    {
        if (!fd_)
            throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }

    int fd() const { return fd_.get(); }

    std::string text() const
    {
        std::string out;
        char buffer[4096];
        off_t at = 0;
        ssize_t got;
        while ((got = ::pread(fd_.get(), buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            at += got;
        }
        return out;
    }

private:
    UniqueFd fd_;
};

}  // namespace hostkernel::testing
