/*
 * Turns a file on disk into a checked picture of a static executable, and answers questions about
 * its segments and symbols. load reads the whole file, tests every header field it depends on, and
 * returns either the finished image or an Error that begins with the path. Segments are kept as
 * offsets into the bytes the image holds, so they are only meaningful together with that image.
 * Symbols are sorted by address at the end of load, and symbolize depends on that order.
 */
#include "image/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/unique_fd.h"

namespace hostkernel {
namespace {

Error failure(const std::filesystem::path &path, const std::string &what)
{
    return Error{path.string() + ": " + what};
}

template <class T>
bool read_at(const std::vector<std::byte> &bytes, uint64_t offset, T &out)
{
    // The size is subtracted from, not the offset added to, so a huge offset cannot overflow the
    // test. In a 100-byte file, offset 60 leaves 40 bytes, too few for a 64-byte header.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    // Copying avoids a misaligned access, since offsets taken from the file can have any
    // alignment.
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

}  // namespace

Result<ElfImage> ElfImage::load(const std::filesystem::path &path)
{
    std::error_code ec;
    // The overloads with an error code do not throw; a path that cannot be examined counts as
    // missing here.
    if (!std::filesystem::exists(path, ec))
        return failure(path, "no such file");
    if (std::filesystem::is_directory(path, ec))
        return failure(path, "is a directory");

    // Plain reads: a file stream would first set up the C++ locale, which
    // was a good part of hostkernel's start-up.
    UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return failure(path, std::string("cannot open: ") + std::strerror(errno));

    ElfImage image;
    image.path_ = path;
    struct stat info;
    size_t size = 0;
    // One byte more than the file, so that the read that finds its end fits.
    const bool sized = fstat(in.get(), &info) == 0 && info.st_size > 0;
    // A 1000-byte file gets a 1001-byte buffer: the first read can take all 1000, and the second,
    // offered one byte, returns 0 without the buffer being doubled. With no usable size the buffer
    // starts at 4096 and doubles whenever it is full.
    image.bytes_.resize(sized ? size_t(info.st_size) + 1 : 4096);
    for (;;) {
        if (size == image.bytes_.size())
            image.bytes_.resize(size * 2);
        const ssize_t n = ::read(in.get(), image.bytes_.data() + size, image.bytes_.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += size_t(n);
    }
    // Drops the unused tail, so that the bounds checks below measure bytes that were really read.
    image.bytes_.resize(size);
    const auto &bytes = image.bytes_;

    Elf64_Ehdr header;
    if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return failure(path, "not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64)
        return failure(path, "not a 64-bit x86-64 ELF file");
    if (header.e_type != ET_EXEC)
        return failure(path, "not an executable (ELF type " + std::to_string(header.e_type) +
                                 ", a static non-PIE executable is needed)");
    // The loop below steps by sizeof ph, which only finds the entries if the file uses the same
    // size.
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        return failure(path, "unexpected program header size");

    image.entry_ = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!read_at(bytes, header.e_phoff + uint64_t(i) * sizeof ph, ph))
            return failure(path, "program headers run past the end of the file");
        if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC)
            return failure(path, "dynamically linked; only static images can run here");
        if (ph.p_type != PT_LOAD)
            continue;
        // segment_bytes cuts its span without a check of its own and relies on this one.
        if (ph.p_offset > bytes.size() || bytes.size() - ph.p_offset < ph.p_filesz)
            return failure(path, "a loadable segment runs past the end of the file");
        image.segments_.push_back(LoadSegment{
            .address = ph.p_vaddr,
            .memory_size = ph.p_memsz,
            .file_offset = ph.p_offset,
            .file_size = ph.p_filesz,
            .readable = (ph.p_flags & PF_R) != 0,
            .writable = (ph.p_flags & PF_W) != 0,
            .executable = (ph.p_flags & PF_X) != 0,
        });
    }
    if (image.segments_.empty())
        return failure(path, "has no loadable segment");

    // Symbols only serve reports; an image without them still runs.
    if (header.e_shentsize == sizeof(Elf64_Shdr)) {
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            Elf64_Shdr section;
            // Unlike a bad program header, a section header past the end only stops the search for
            // symbols.
            if (!read_at(bytes, header.e_shoff + uint64_t(i) * sizeof section, section))
                break;
            if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(Elf64_Sym))
                continue;
            // For a symbol table, sh_link is the section index of the string table that holds its
            // names.
            Elf64_Shdr strings;
            if (!read_at(bytes, header.e_shoff + uint64_t(section.sh_link) * sizeof strings,
                         strings))
                continue;
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size;
                 off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                if (!read_at(bytes, section.sh_offset + off, sym))
                    break;
                if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size)
                    continue;
                const int type = ELF64_ST_TYPE(sym.st_info);
                if (type != STT_FUNC && type != STT_NOTYPE && type != STT_OBJECT)
                    continue;
                uint64_t name_at = strings.sh_offset + sym.st_name;
                if (name_at >= bytes.size())
                    continue;
                const char *name = reinterpret_cast<const char *>(bytes.data() + name_at);
                // The length is bounded by the end of the file, so a name without a NUL cannot
                // lead past the buffer.
                size_t length = strnlen(name, bytes.size() - name_at);
                image.symbols_.push_back(
                    Symbol{std::string(name, length), sym.st_value, sym.st_size});
            }
        }
    }
    // symbolize stops at the first symbol above its address, which needs this order. Being stable,
    // the sort keeps symbols that share an address in file order.
    std::stable_sort(image.symbols_.begin(), image.symbols_.end(),
                     [](const Symbol &a, const Symbol &b) { return a.address < b.address; });
    return image;
}

std::span<const std::byte> ElfImage::segment_bytes(const LoadSegment &segment) const
{
    return std::span<const std::byte>(bytes_).subspan(segment.file_offset, segment.file_size);
}

std::string ElfImage::symbolize(uint64_t address) const
{
    // The closest sized symbol at or below the address that covers it; link-script
    // markers (size 0) name an address only when it is exactly theirs.
    const Symbol *best = nullptr;
    for (const Symbol &symbol : symbols_) {
        if (symbol.address > address)
            break;
        bool covers = symbol.size ? address < symbol.address + symbol.size
                                  : address == symbol.address;
        // A sized symbol replaces whatever was found before, so of several that cover the address
        // the last in order wins. A marker replaces only another marker: where main and a marker
        // share an address, main is the answer whichever comes first.
        if (covers && (!best || symbol.size || !best->size))
            best = &symbol;
    }
    if (!best)
        return "";
    std::ostringstream out;
    out << best->name;
    if (address != best->address)
        out << "+0x" << std::hex << address - best->address;
    return out.str();
}

std::optional<uint64_t> ElfImage::symbol_address(std::string_view name) const
{
    // If several symbols have the name, the one with the lowest address is found.
    for (const Symbol &symbol : symbols_)
        if (symbol.name == name)
            return symbol.address;
    return std::nullopt;
}

}  // namespace hostkernel
