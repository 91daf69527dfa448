/*
 * Reads big-endian numbers and strings from a byte buffer with bounds checks. Each read first
 * passes through check; a failing one records a message and yields zero or an empty view, so
 * callers can make several reads and test for an error afterwards.
 */
#include "pellacor/container.h"

#include <cstring>

#include <fmt/format.h>

#include "util/byte_order.h"

namespace pellacor {

bool ContainerReader::check(uint64_t offset, uint64_t size, std::string_view what) {
  // offset and size are at most 2^33 or so (sums of 32-bit words), so the
  // sum cannot wrap in 64 bits.
  if (offset <= extent_ && size <= extent_ - offset) return true;
  fail(fmt::format("{} at byte {} ({} bytes) lies outside the container's {} bytes", what,
                   offset, size, extent_));
  return false;
}

uint32_t ContainerReader::u32(uint64_t offset, std::string_view what) {
  if (!check(offset, 4, what)) return 0;
  const uint8_t* p = data_ + offset;
  return morvex::util::LoadBE32(p);
}

uint16_t ContainerReader::u16(uint64_t offset, std::string_view what) {
  if (!check(offset, 2, what)) return 0;
  const uint8_t* p = data_ + offset;
  return morvex::util::LoadBE16(p);
}

std::string_view ContainerReader::cstring(uint64_t offset, std::string_view what) {
  if (!check(offset, 1, what)) return {};
  const char* begin = reinterpret_cast<const char*>(data_ + offset);
  const void* end = std::memchr(begin, 0, extent_ - offset);
  if (end == nullptr) {
    fail(fmt::format("{} at byte {} has no terminating zero inside the container's {} bytes",
                     what, offset, extent_));
    return {};
  }
  // The view points into the buffer without copying, so it must not outlive it.
  return std::string_view(begin, static_cast<const char*>(end) - begin);
}

void ContainerReader::fail(std::string message) {
  // The first message is kept because later failures often follow from the zeros a failed read
  // returned.
  if (error_.empty()) error_ = std::move(message);
}

}  // namespace pellacor
