// gzip streams made by the tests (zlib): a text compressed as one gzip member, and a small
// stream that inflates to a great many zero bytes (a compression bomb).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// strText as one gzip member (level 6).
std::string GzipOf(const std::string& strText);
// One gzip member of nMiB MiB of zero bytes, made without ever holding them (about 1 KiB
// for each MiB).
std::string GzipOfZeros(std::uint64_t nMiB);

}  // namespace testsupport
