#pragma once
// The image metadata bridge: what an image file says about itself, written as UTF-8 lines
// of a key, a tab and a value (no tab or line feed inside a value, no white space at its
// ends, no line for an empty value). Exiv2 reads EXIF, IPTC and XMP; libheif takes the
// metadata blocks out of HEIC files. Values are the raw numbers formatted as decimals,
// never a library's display text. Paths are NUL-terminated UTF-8; a null path gives null.
// No exception crosses these functions: each reports one "[fennelcrag]" line to standard
// error and returns null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Exiv2 {
class XmpData;
class Value;
}  // namespace Exiv2

extern "C" {
// The technical summary (make, model, lens, exposure, date, orientation, size, GPS), or null.
char* fc_imageio_exif(const char* path);
// The photo summary (serials, white balance, time, profile, depth, rights and description,
// then the file's XMP, then the XMP sidecar's), or null. The sidecar is read even when the
// image cannot be opened.
char* fc_imageio_photo(const char* path, const char* xmp_sidecar_path);
// Releases a string returned by either; nothing for null.
void fc_imageio_free(char* s);
}

// Building blocks of the photo summary.
// Appends "key\tvalue\n" when the value has text left after its line breaks and tabs become
// spaces and white space is trimmed; a list is joined with ", ".
void fc_emit(std::string& text, std::string_view key, const std::optional<std::string>& value);
void fc_emit(std::string& text, std::string_view key, const std::vector<std::string>& list);
// Appends the XMP keys of one XMP tree (title, caption, keywords, creator, copyright, credit,
// rating, label); nothing for null.
void fc_emit_xmp(std::string& text, const Exiv2::XmpData* xmp);
// One XMP property ("dc:title") as text: the default-language text of an alternative text,
// a plain text as it is, the non-empty items of a list joined with ", ".
std::optional<std::string> fc_xmp(const Exiv2::XmpData* xmp, const std::string& property);

// Shared with the EXIF reader: one-time Exiv2 set-up (quiet log, thread-safe XMP toolkit),
// and raw values of a tag, each checked: a rational with a zero denominator or a value that
// is not finite is absent.
void fc_exiv2_init();
// True when Exiv2 may open the file: a still-image container. Exiv2's movie readers
// (QuickTime, RIFF, Matroska, ASF, ISO media) are never used: they are not what the image
// metadata is read from, and they do not bound their box walks.
bool fc_exiv2_still_type(const std::string& path);
std::optional<double> fc_exif_rational(const Exiv2::Value* v, long n = 0);
// The first value of a BYTE, SHORT or LONG tag.
std::optional<uint64_t> fc_exif_integer(const Exiv2::Value* v);
// A tag's text up to its first NUL, invalid UTF-8 replaced.
std::optional<std::string> fc_exif_text(const Exiv2::Value* v);
