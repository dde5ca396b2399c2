/*
 * Sends trap lines and the closing outcome line to a descriptor, both through line, which adds the
 * line feed.
 */
#include "trace/tracer.h"

#include <unistd.h>

#include <cerrno>

#include "session/report.h"
#include "trace/trace_format.h"

namespace hostkernel {

void Tracer::trap(const Request &request, int64_t result, GuestMemory &memory)
{
    line(format_trap(request, result, memory));
}

void Tracer::end(const Outcome &outcome)
{
    line("+++ " + describe_outcome(outcome, image_) + " +++");
}

void Tracer::line(const std::string &text)
{
    std::string out = text + "\n";
    size_t done = 0;
    while (done < out.size()) {
        // A write may take part of the text, so the next one resumes at done.
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other failure drops the rest unreported.
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

}  // namespace hostkernel
