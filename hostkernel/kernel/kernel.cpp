#include "kernel/kernel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

#include "kernel/guest_text.h"

namespace hostkernel {

namespace {

// How many leading words each service reads; the guest's library sends 0 in
// every other word, so anything else there is a broken request, not a
// future extension to be ignored.
int words_used(uint64_t number)
{
    switch (number) {
    case service_put_string: return 3;
    case service_open: return 2;
    case service_close: return 1;
    case service_read: return 3;
    case service_write: return 3;
    case service_lseek: return 3;
    default: return -1;
    }
}

// Bytes of a transfer at `address` that stay below the top of the address
// space: a range that wraps around is cut where it would wrap.
size_t below_top(uint64_t address, size_t size)
{
    if (address != 0 && size > 0 - address)
        return static_cast<size_t>(0 - address);
    return size;
}

size_t copy_to_guest(GuestMemory &memory, uint64_t address, std::span<const std::byte> bytes)
{
    bytes = bytes.first(below_top(address, bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t want = bytes_in_page(address + done, bytes.size() - done);
        const size_t got = memory.write(address + done, bytes.subspan(done, want));
        done += got;
        if (got < want)
            break;
    }
    return done;
}

size_t copy_from_guest(GuestMemory &memory, uint64_t address, std::span<std::byte> bytes)
{
    bytes = bytes.first(below_top(address, bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t want = bytes_in_page(address + done, bytes.size() - done);
        const size_t got = memory.read(address + done, bytes.subspan(done, want));
        done += got;
        if (got < want)
            break;
    }
    return done;
}

// The result of a transfer that stopped after `done` bytes because of
// `error`: a partial transfer is still a success.
int64_t partial_or(uint64_t done, int error)
{
    return done > 0 ? static_cast<int64_t>(done) : -error;
}

}  // namespace

Kernel::Kernel(UniqueFd root, Console &console)
    : root_(std::move(root)), console_(console), chunk_(new std::byte[chunk_size])
{
}

int64_t Kernel::serve(const Request &request, GuestMemory &memory)
{
    const int used = words_used(request.number);
    if (used < 0)
        return -ENOSYS;
    if (std::any_of(request.words.begin() + used, request.words.end(),
                    [](uint64_t word) { return word != 0; }))
        return -EINVAL;

    switch (request.number) {
    case service_put_string: return put_string(request, memory);
    case service_open: return open(request, memory);
    case service_close: return close(request);
    case service_read: return read(request, memory);
    case service_write: return write(request, memory);
    case service_lseek: return lseek(request);
    }
    return -ENOSYS;
}

int64_t Kernel::put_string(const Request &request, GuestMemory &memory)
{
    const uint64_t foreground = request.words[1], background = request.words[2];
    if (foreground > 0xffffff || background > 0xffffff)
        return -EINVAL;
    const GuestText text = read_guest_text(memory, request.words[0], text_limit);
    if (text.end == GuestText::End::fault)
        return -EFAULT;
    console_.show(text.bytes, static_cast<uint32_t>(foreground),
                  static_cast<uint32_t>(background));
    return 0;
}

int64_t Kernel::open(const Request &request, GuestMemory &memory)
{
    // The options word is ignored: every file opens for reading and writing.
    // The path errors come before the handle limit, in the order Linux has.
    const GuestText path = read_guest_text(memory, request.words[0], path_limit);
    if (path.end == GuestText::End::fault)
        return -EFAULT;
    if (path.end == GuestText::End::cut)
        return -ENAMETOOLONG;
    if (path.bytes.empty())
        return -ENOENT;
    if (files_.full())
        return -EMFILE;

    // Never created, never a controlling terminal, and never waiting: a FIFO
    // in the root must not stall the whole kernel before it can be refused.
    open_how how{};
    how.flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root_.get(), path.bytes.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    UniqueFd file(static_cast<int>(fd));

    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return -errno;
    if (!S_ISREG(status.st_mode))
        return -EINVAL;
    return *files_.add(std::move(file));
}

int64_t Kernel::close(const Request &request)
{
    return files_.remove(request.words[0]) ? 0 : -EBADF;
}

int64_t Kernel::read(const Request &request, GuestMemory &memory)
{
    const int fd = files_.find(request.words[0]);
    if (fd < 0)
        return -EBADF;
    const uint64_t address = request.words[1];
    const uint64_t count = std::min(request.words[2], transfer_limit);
    const std::span<std::byte> chunk(chunk_.get(), chunk_size);

    uint64_t done = 0;
    while (done < count) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, chunk_size));
        ssize_t got;
        do {
            got = ::read(fd, chunk.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return partial_or(done, errno);
        if (got == 0)
            break;
        const size_t delivered =
            copy_to_guest(memory, address + done, chunk.first(static_cast<size_t>(got)));
        done += delivered;
        if (delivered < static_cast<size_t>(got)) {
            // The file must stand just after the bytes the guest got, or the
            // next read would skip what never arrived.
            ::lseek(fd, -static_cast<off_t>(static_cast<size_t>(got) - delivered), SEEK_CUR);
            return partial_or(done, EFAULT);
        }
    }
    return static_cast<int64_t>(done);
}

int64_t Kernel::write(const Request &request, GuestMemory &memory)
{
    const int fd = files_.find(request.words[0]);
    if (fd < 0)
        return -EBADF;
    const uint64_t address = request.words[1];
    const uint64_t count = std::min(request.words[2], transfer_limit);
    const std::span<std::byte> chunk(chunk_.get(), chunk_size);

    uint64_t done = 0;
    while (done < count) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, chunk_size));
        const size_t got = copy_from_guest(memory, address + done, chunk.first(want));
        size_t written = 0;
        while (written < got) {
            const ssize_t put = ::write(fd, chunk.data() + written, got - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return partial_or(done + written, put < 0 ? errno : EIO);
            written += static_cast<size_t>(put);
        }
        done += got;
        if (got < want)
            return partial_or(done, EFAULT);
    }
    return static_cast<int64_t>(done);
}

int64_t Kernel::lseek(const Request &request)
{
    const int fd = files_.find(request.words[0]);
    if (fd < 0)
        return -EBADF;
    const uint64_t whence = request.words[2];
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -EINVAL;
    const off_t offset = ::lseek(fd, static_cast<off_t>(request.words[1]), static_cast<int>(whence));
    if (offset < 0)
        return -errno;
    return offset;
}

}  // namespace hostkernel
