#pragma once
// What the camera RAW bridges share: loading a kit's seam table from an SDK folder at run time,
// the one standard-error line for an exception caught at a bridge boundary, and sizes checked
// against overflow and caps.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace fc::bridges {

// dlopen of folder + "/" + file (kept loaded for the life of the process) and the address of
// the table that `symbol()` answers; NULL when the library or its symbol is missing.
const void* load_kit(const char* folder, const char* file, const char* symbol);

// load_kit from the SDK folder that vendor_lib_dir gives for the environment variable.
const void* load_kit_for(const char* env_name, const char* file, const char* symbol);

// Writes "[fennelcrag] <entry>: exception caught at the bridge boundary[: message]" for the
// exception being handled. Call only inside a catch block.
void report_exception(const char* entry) noexcept;

// A malloc'd NUL-terminated copy of the text (NULL when it cannot be allocated).
char* heap_text(const std::string& s) noexcept;

// "%.2f" without trailing zeros and a trailing point: 35 for 35.00, 1.5 for 1.50.
std::string short_number(double v);

// The two decimal digits of a BCD byte (tens in the high nibble).
inline int bcd_byte(uint32_t byte) { return int((byte >> 4) & 0xF) * 10 + int(byte & 0xF); }

// a × b × c ... with overflow checked; nothing when the product overflows or exceeds cap.
std::optional<uint64_t> checked_size(std::initializer_list<uint64_t> factors, uint64_t cap = UINT64_MAX);

}  // namespace fc::bridges

// Runs the body of a bridge entry point; any exception is reported and `fail` is answered.
#define FC_BRIDGE_GUARD(entry, fail, ...)   \
  try {                                     \
    __VA_ARGS__                             \
  } catch (...) {                           \
    ::fc::bridges::report_exception(entry); \
    return fail;                            \
  }
