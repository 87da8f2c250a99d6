#pragma once
// Builds small PE images byte by byte: headers, one resource section and,
// optionally, a version resource with a given file version.
#include <cstdint>
#include <string>

namespace gl::test {

struct PeSpec {
    bool pe32_plus = true;
    bool with_version = true;      // a resource of the version type (else an icon type)
    std::uint16_t parts[4] = {1, 4, 0, 212};
    std::uint32_t signature = 0xFEEF04BDu;
};

inline void put16(std::string& b, size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string& b, size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The image ends with the version block, so cutting any bytes off the end
// damages the resource.
inline std::string build_pe(const PeSpec& spec) {
    const size_t pe = 0x40;
    const size_t optional_size = spec.pe32_plus ? 112 + 16 * 8 : 96 + 16 * 8;
    const size_t section_table = pe + 24 + optional_size;
    const size_t raw = 0x200;
    const std::uint32_t rva = 0x1000;

    // Resource section: root -> type -> name -> language -> data entry -> block.
    std::string rs;
    put16(rs, 0x00 + 14, 1);
    put32(rs, 0x10, spec.with_version ? 16 : 3);
    put32(rs, 0x14, 0x80000000u | 0x18);
    put16(rs, 0x18 + 14, 1);
    put32(rs, 0x28, 1);
    put32(rs, 0x2C, 0x80000000u | 0x30);
    put16(rs, 0x30 + 14, 1);
    put32(rs, 0x40, 0x409);
    put32(rs, 0x44, 0x48);
    const size_t block = 0x58;
    const size_t block_len = 40 + 52;
    put32(rs, 0x48, rva + block);
    put32(rs, 0x4C, block_len);
    put16(rs, block, block_len);
    put16(rs, block + 2, 52);
    put16(rs, block + 4, 0);
    const char key[] = "VS_VERSION_INFO";
    for (size_t i = 0; i < sizeof(key); ++i) put16(rs, block + 6 + 2 * i, static_cast<std::uint8_t>(key[i]));
    const size_t fixed = block + 40;
    put32(rs, fixed, spec.signature);
    put32(rs, fixed + 4, 0x00010000);
    put32(rs, fixed + 8, (std::uint32_t(spec.parts[0]) << 16) | spec.parts[1]);
    put32(rs, fixed + 12, (std::uint32_t(spec.parts[2]) << 16) | spec.parts[3]);
    put32(rs, fixed + 48, 0);  // last field of the fixed info: the block ends here

    std::string b(raw, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, pe);
    b.replace(pe, 4, std::string("PE\0\0", 4));
    put16(b, pe + 4, spec.pe32_plus ? 0x8664 : 0x14C);
    put16(b, pe + 6, 1);
    put16(b, pe + 20, static_cast<std::uint16_t>(optional_size));
    const size_t opt = pe + 24;
    put16(b, opt, spec.pe32_plus ? 0x20B : 0x10B);
    const size_t count_at = opt + (spec.pe32_plus ? 108 : 92);
    put32(b, count_at, 16);
    put32(b, count_at + 4 + 2 * 8, rva);
    put32(b, count_at + 4 + 2 * 8 + 4, static_cast<std::uint32_t>(rs.size()));
    b.replace(section_table, 6, ".rsrc\0", 6);
    put32(b, section_table + 8, static_cast<std::uint32_t>(rs.size()));
    put32(b, section_table + 12, rva);
    put32(b, section_table + 16, static_cast<std::uint32_t>(rs.size()));
    put32(b, section_table + 20, raw);
    b.resize(raw);
    return b + rs;
}

}  // namespace gl::test
