/*
 * Follows a PE image from its DOS header through the COFF and optional headers to the section
 * table, then down the resource tree to the version block, whose four numbers become text. The
 * image is reached solely through the ReadAt callback, so the wrappers for memory and for a file
 * differ just in how they bound and copy. Up to the section table positions are file offsets;
 * after it they are RVAs that Image translates, so the sections must be loaded before the tree is
 * walked.
 */
#include "platform/common/pe_version.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace gl::platform {

namespace {

constexpr std::uint32_t kResourceTypeVersion = 16;
// In an entry's name this bit marks a string instead of a number; in its target it marks a further
// directory instead of a data entry.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;
constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
// Entries looked at per directory level; real files have one or a few.
constexpr std::uint32_t kMaxEntriesPerLevel = 64;
// The system's loader refuses images with more sections than this.
constexpr std::uint16_t kMaxSections = 96;
// Resource directory entries read in all: a real version resource is a
// handful, and a hostile tree must not cost more than a few milliseconds.
constexpr std::uint32_t kMaxResourceEntries = 512;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since a promoted int shifted left by 24 could reach the
// sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The fields are 64 bits wide so that sums of 32-bit header values cannot wrap. Their order is not
// the header's, which matters where braces fill them.
struct Section {
    std::uint64_t va;
    std::uint64_t virtual_size;
    std::uint64_t raw_offset;
    std::uint64_t raw_size;
};

struct Image {
    const ReadAt& read;
    std::vector<Section> sections;
    // One budget for all directory reads of an image, lowered even through const references.
    // Directories that point back at each other use it up instead of multiplying 64 entries at
    // each of three levels.
    mutable std::uint32_t entries_left = kMaxResourceEntries;

    // Reads `size` bytes at a relative virtual address; they must lie within
    // the file data of one section.
    bool read_rva(std::uint64_t rva, std::size_t size, std::uint8_t* out) const {
        for (const auto& s : sections) {
            // The larger size decides which section owns an address. One that falls past the raw
            // data is matched here but has no file bytes, so the next check refuses it.
            std::uint64_t span = std::max(s.virtual_size, s.raw_size);
            if (rva < s.va || rva - s.va >= span) continue;
            std::uint64_t within = rva - s.va;
            // Testing `within` first keeps the subtraction from wrapping. With raw_size 0x200 and
            // within 0x1F8, 8 bytes pass and 9 fail.
            if (within > s.raw_size || s.raw_size - within < size) return false;
            return read(s.raw_offset + within, size, out);
        }
        return false;
    }
};

struct DirEntry {
    std::uint32_t name;
    std::uint32_t target;
};

// The entries of the resource directory at `rva`, at most kMaxEntriesPerLevel.
std::vector<DirEntry> directory_entries(const Image& img, std::uint64_t rva) {
    std::vector<DirEntry> out;
    std::array<std::uint8_t, 16> head{};
    if (!img.read_rva(rva, head.size(), head.data())) return out;
    // Named and numbered entries share one array after the 16-byte header, so both counts are
    // added.
    std::uint32_t count = static_cast<std::uint32_t>(le16(&head[12])) + le16(&head[14]);
    count = std::min({count, kMaxEntriesPerLevel, img.entries_left});
    img.entries_left -= count;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 8> e{};
        // A failed read ends the list but keeps the entries gathered so far.
        if (!img.read_rva(rva + 16 + std::uint64_t(i) * 8, e.size(), e.data())) break;
        out.push_back({le32(&e[0]), le32(&e[4])});
    }
    return out;
}

// VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in
// UTF-16, padding to 4 bytes, then VS_FIXEDFILEINFO.
std::optional<std::string> version_from_block(const Image& img, std::uint64_t rva, std::uint32_t size) {
    constexpr std::size_t kKeyOffset = 6;
    constexpr char kKey[] = "VS_VERSION_INFO";
    constexpr std::size_t kKeyBytes = sizeof(kKey) * 2;  // with the terminating null
    // The key ends at 6 + 32 = 38, which rounds up to 40; with the 52 fixed bytes a block needs at
    // least 92.
    constexpr std::size_t kFixedOffset = (kKeyOffset + kKeyBytes + 3) & ~std::size_t(3);
    constexpr std::size_t kFixedSize = 52;
    constexpr std::size_t kNeeded = kFixedOffset + kFixedSize;
    if (size < kNeeded) return std::nullopt;
    std::array<std::uint8_t, kNeeded> b{};
    if (!img.read_rva(rva, b.size(), b.data())) return std::nullopt;
    std::uint16_t length = le16(&b[0]);
    std::uint16_t value_length = le16(&b[2]);
    // `length` is the block's own claim and `size` the data entry's; the fixed part must fit in
    // both.
    if (length < kNeeded || length > size || value_length < kFixedSize) return std::nullopt;
    for (std::size_t i = 0; i < sizeof(kKey); ++i)
        if (le16(&b[kKeyOffset + 2 * i]) != static_cast<std::uint8_t>(kKey[i])) return std::nullopt;
    const std::uint8_t* fixed = &b[kFixedOffset];
    if (le32(fixed) != kFixedInfoSignature) return std::nullopt;
    std::uint32_t ms = le32(fixed + 8);
    std::uint32_t ls = le32(fixed + 12);
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

}  // namespace

std::optional<std::string> pe_file_version(const ReadAt& read) {
    std::array<std::uint8_t, 64> dos{};
    if (!read(0, dos.size(), dos.data()) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    std::uint64_t pe = le32(&dos[0x3C]);

    std::array<std::uint8_t, 24> coff{};
    if (!read(pe, coff.size(), coff.data())) return std::nullopt;
    if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) return std::nullopt;
    std::uint16_t section_count = le16(&coff[6]);
    std::uint16_t optional_size = le16(&coff[20]);
    std::uint64_t optional_at = pe + 24;

    std::vector<std::uint8_t> opt(optional_size);
    if (optional_size < 2 || !read(optional_at, opt.size(), opt.data())) return std::nullopt;
    std::uint16_t magic = le16(opt.data());
    // The directory count sits 16 bytes later in PE32+; an unknown magic gives 0 and is refused.
    std::size_t count_at = magic == kMagicPe32 ? 92 : magic == kMagicPe32Plus ? 108 : 0;
    if (count_at == 0 || opt.size() < count_at + 4) return std::nullopt;
    std::uint32_t dir_count = le32(&opt[count_at]);
    // Resources are the third directory, so the count and two 8-byte entries are skipped: offset
    // 112 for PE32, 128 for PE32+.
    std::size_t resource_dir_at = count_at + 4 + 2 * 8;
    if (dir_count <= 2 || opt.size() < resource_dir_at + 8) return std::nullopt;
    std::uint64_t resource_rva = le32(&opt[resource_dir_at]);
    if (resource_rva == 0) return std::nullopt;

    if (section_count > kMaxSections) return std::nullopt;
    Image img{read, {}};
    std::uint64_t sections_at = optional_at + optional_size;
    for (std::uint16_t i = 0; i < section_count; ++i) {
        std::array<std::uint8_t, 40> s{};
        if (!read(sections_at + std::uint64_t(i) * 40, s.size(), s.data())) return std::nullopt;
        img.sections.push_back({le32(&s[12]), le32(&s[8]), le32(&s[20]), le32(&s[16])});
    }

    // Type directory -> the version type -> a name -> a language -> data entry.
    for (const auto& type : directory_entries(img, resource_rva)) {
        if ((type.name & kHighBit) || type.name != kResourceTypeVersion || !(type.target & kHighBit)) continue;
        // Offsets inside the tree count from its root, not from the parent directory: target
        // 0x80000030 means resource_rva + 0x30.
        for (const auto& name : directory_entries(img, resource_rva + (type.target & ~kHighBit))) {
            if (!(name.target & kHighBit)) continue;
            for (const auto& lang : directory_entries(img, resource_rva + (name.target & ~kHighBit))) {
                if (lang.target & kHighBit) continue;
                std::array<std::uint8_t, 8> data{};
                if (!img.read_rva(resource_rva + lang.target, data.size(), data.data())) continue;
                // The data entry holds a full RVA, so resource_rva is not added. The first block
                // that passes wins; a bad one lets the search go on.
                if (auto v = version_from_block(img, le32(&data[0]), le32(&data[4]))) return v;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> pe_file_version_of_bytes(std::string_view bytes) {
    // The offset is tested first so the subtraction cannot wrap.
    ReadAt read = [bytes](std::uint64_t offset, std::size_t size, std::uint8_t* out) {
        if (offset > bytes.size() || bytes.size() - offset < size) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
    };
    return pe_file_version(read);
}

std::optional<std::string> pe_file_version_of_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    ReadAt read = [&file](std::uint64_t offset, std::size_t size, std::uint8_t* out) {
        if (offset > file->size || file->size - offset < size) return false;
        return read_at(*file, offset, size, out);
    };
    return pe_file_version(read);
}

}  // namespace gl::platform
