// libheif, loaded when a HEIF file is first read or written rather than at every start of the
// program: the codecs behind it (x265, libde265, aom, dav1d) take longer to load than the
// rest of a short command. The functions the image bridges call are defined here with
// libheif's own declarations and forward to the library, which is loaded on the first call;
// without the library each answers libheif's "unsupported" error or an empty value.
#include <dlfcn.h>
#include <libheif/heif.h>

#include <mutex>

namespace {

// The handle sits in a function-local static, so C++ runs the loading once even when several
// threads arrive together, and the others wait for it. A failed load is remembered too: the null
// stays for the life of the process and no later call tries again.
void* heif_library() {
  static void* handle = [] {
    // RTLD_NOW resolves the library's functions here, so a libheif with an unresolvable dependency
    // fails at this line and not in the middle of a decode. RTLD_LOCAL keeps its symbols out of
    // the global scope, where they would meet the forwarders of the same names below.
    void* h = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
    return h ? h : dlopen("libheif.so", RTLD_NOW | RTLD_LOCAL);
  }();
  // Nothing closes the handle, and the forwarders rely on that: each keeps its function pointer in
  // a static, which dlclose would leave dangling.
  return handle;
}

// F must be the exact pointer type of the named function, since dlsym returns an untyped address
// and the cast checks nothing. FC_HEIF_REAL takes both F and the string from one identifier, so
// the two cannot drift apart.
template <class F>
F real_function(const char* name) {
  void* h = heif_library();
  // The null test matters beyond the missing library: with glibc a null handle means RTLD_DEFAULT,
  // so dlsym would search the program itself and could find the forwarder of that name, which
  // would then call itself without end. A name that the loaded library lacks also gives null.
  return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// The message is a string literal, so it outlives the call and can be read through the returned
// struct without being released.
heif_error missing() {
  return heif_error{heif_error_Unsupported_feature, heif_suberror_Unspecified, "libheif could not be loaded"};
}

}  // namespace

// The library's function of that name, looked up once.
#define FC_HEIF_REAL(name)                                          \
  [] {                                                              \
    static const auto fn = real_function<decltype(&::name)>(#name); \
    return fn;                                                      \
  }()

extern "C" {

struct heif_context* heif_context_alloc(void) {
  auto f = FC_HEIF_REAL(heif_context_alloc);
  // decltype(f()) names the return type without calling f, and the braces value-initialise it: a
  // null pointer here, 0 in the forwarders that return a count or a size.
  return f ? f() : decltype(f()){};
}

struct heif_error heif_context_encode_image(struct heif_context* a0, const struct heif_image* a1,
                                            struct heif_encoder* a2, const struct heif_encoding_options* a3,
                                            struct heif_image_handle** a4) {
  auto f = FC_HEIF_REAL(heif_context_encode_image);
  return f ? f(a0, a1, a2, a3, a4) : missing();
}

// Without the library heif_context_alloc gave out null, so there is nothing to free and doing
// nothing leaks nothing.
void heif_context_free(struct heif_context* a0) {
  if (auto f = FC_HEIF_REAL(heif_context_free)) f(a0);
}

// Without the library the count is 0 and a3 stays unwritten. heic_encoder_available asks for a
// count above 0, so HEIC writing ends there, before an encoder is requested.
int heif_context_get_encoder_descriptors(struct heif_context* a0, enum heif_compression_format a1, const char* a2,
                                         const struct heif_encoder_descriptor** a3, int a4) {
  auto f = FC_HEIF_REAL(heif_context_get_encoder_descriptors);
  return f ? f(a0, a1, a2, a3, a4) : decltype(f(a0, a1, a2, a3, a4)){};
}

// missing() leaves a2 unwritten, so a caller must test the error code before it touches the
// encoder. The same holds for the other forwarders that return heif_error and fill a pointer.
struct heif_error heif_context_get_encoder_for_format(struct heif_context* a0, enum heif_compression_format a1,
                                                      struct heif_encoder** a2) {
  auto f = FC_HEIF_REAL(heif_context_get_encoder_for_format);
  return f ? f(a0, a1, a2) : missing();
}

struct heif_error heif_context_get_primary_image_handle(struct heif_context* a0, struct heif_image_handle** a1) {
  auto f = FC_HEIF_REAL(heif_context_get_primary_image_handle);
  return f ? f(a0, a1) : missing();
}

struct heif_error heif_context_read_from_file(struct heif_context* a0, const char* a1,
                                              const struct heif_reading_options* a2) {
  auto f = FC_HEIF_REAL(heif_context_read_from_file);
  return f ? f(a0, a1, a2) : missing();
}

// libheif keeps reading from a1 after this returns, so the bytes must stay alive and unchanged
// until the context is freed.
struct heif_error heif_context_read_from_memory_without_copy(struct heif_context* a0, const void* a1, size_t a2,
                                                             const struct heif_reading_options* a3) {
  auto f = FC_HEIF_REAL(heif_context_read_from_memory_without_copy);
  return f ? f(a0, a1, a2, a3) : missing();
}

struct heif_error heif_context_write(struct heif_context* a0, struct heif_writer* a1, void* a2) {
  auto f = FC_HEIF_REAL(heif_context_write);
  return f ? f(a0, a1, a2) : missing();
}

struct heif_error heif_decode_image(const struct heif_image_handle* a0, struct heif_image** a1, enum heif_colorspace a2,
                                    enum heif_chroma a3, const struct heif_decoding_options* a4) {
  auto f = FC_HEIF_REAL(heif_decode_image);
  return f ? f(a0, a1, a2, a3, a4) : missing();
}

void heif_encoder_release(struct heif_encoder* a0) {
  if (auto f = FC_HEIF_REAL(heif_encoder_release)) f(a0);
}

struct heif_error heif_encoder_set_lossy_quality(struct heif_encoder* a0, int a1) {
  auto f = FC_HEIF_REAL(heif_encoder_set_lossy_quality);
  return f ? f(a0, a1) : missing();
}

struct heif_error heif_encoder_set_parameter_string(struct heif_encoder* a0, const char* a1, const char* a2) {
  auto f = FC_HEIF_REAL(heif_encoder_set_parameter_string);
  return f ? f(a0, a1, a2) : missing();
}

struct heif_error heif_image_add_plane(struct heif_image* a0, enum heif_channel a1, int a2, int a3, int a4) {
  auto f = FC_HEIF_REAL(heif_image_add_plane);
  return f ? f(a0, a1, a2, a3, a4) : missing();
}

struct heif_error heif_image_create(int a0, int a1, enum heif_colorspace a2, enum heif_chroma a3,
                                    struct heif_image** a4) {
  auto f = FC_HEIF_REAL(heif_image_create);
  return f ? f(a0, a1, a2, a3, a4) : missing();
}

int heif_image_get_height(const struct heif_image* a0, enum heif_channel a1) {
  auto f = FC_HEIF_REAL(heif_image_get_height);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

uint8_t* heif_image_get_plane(struct heif_image* a0, enum heif_channel a1, int* a2) {
  auto f = FC_HEIF_REAL(heif_image_get_plane);
  return f ? f(a0, a1, a2) : decltype(f(a0, a1, a2)){};
}

// When the library is absent a2 is not written either, so the caller must test the returned
// pointer before it trusts the stride.
const uint8_t* heif_image_get_plane_readonly(const struct heif_image* a0, enum heif_channel a1, int* a2) {
  auto f = FC_HEIF_REAL(heif_image_get_plane_readonly);
  return f ? f(a0, a1, a2) : decltype(f(a0, a1, a2)){};
}

int heif_image_get_width(const struct heif_image* a0, enum heif_channel a1) {
  auto f = FC_HEIF_REAL(heif_image_get_width);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

// Value-initialising the enum gives 0, which is heif_color_profile_type_not_present, so a caller
// comparing with the ICC kinds sees a picture without a profile.
enum heif_color_profile_type heif_image_handle_get_color_profile_type(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_color_profile_type);
  return f ? f(a0) : decltype(f(a0)){};
}

int heif_image_handle_get_height(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_height);
  return f ? f(a0) : decltype(f(a0)){};
}

int heif_image_handle_get_list_of_metadata_block_IDs(const struct heif_image_handle* a0, const char* a1,
                                                     heif_item_id* a2, int a3) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_list_of_metadata_block_IDs);
  return f ? f(a0, a1, a2, a3) : 0;
}

int heif_image_handle_get_luma_bits_per_pixel(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_luma_bits_per_pixel);
  return f ? f(a0) : decltype(f(a0)){};
}

// There is no length argument: a2 must have room for the number of bytes that
// heif_image_handle_get_metadata_size reports for the same item.
struct heif_error heif_image_handle_get_metadata(const struct heif_image_handle* a0, heif_item_id a1, void* a2) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_metadata);
  return f ? f(a0, a1, a2) : missing();
}

const char* heif_image_handle_get_metadata_content_type(const struct heif_image_handle* a0, heif_item_id a1) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_metadata_content_type);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

size_t heif_image_handle_get_metadata_size(const struct heif_image_handle* a0, heif_item_id a1) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_metadata_size);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

const char* heif_image_handle_get_metadata_type(const struct heif_image_handle* a0, heif_item_id a1) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_metadata_type);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

int heif_image_handle_get_number_of_metadata_blocks(const struct heif_image_handle* a0, const char* a1) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_number_of_metadata_blocks);
  return f ? f(a0, a1) : decltype(f(a0, a1)){};
}

// As with the metadata, the buffer at a1 must first be sized with
// heif_image_handle_get_raw_color_profile_size.
struct heif_error heif_image_handle_get_raw_color_profile(const struct heif_image_handle* a0, void* a1) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_raw_color_profile);
  return f ? f(a0, a1) : missing();
}

size_t heif_image_handle_get_raw_color_profile_size(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_raw_color_profile_size);
  return f ? f(a0) : decltype(f(a0)){};
}

int heif_image_handle_get_width(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_get_width);
  return f ? f(a0) : decltype(f(a0)){};
}

int heif_image_handle_has_alpha_channel(const struct heif_image_handle* a0) {
  auto f = FC_HEIF_REAL(heif_image_handle_has_alpha_channel);
  return f ? f(a0) : decltype(f(a0)){};
}

void heif_image_handle_release(const struct heif_image_handle* a0) {
  if (auto f = FC_HEIF_REAL(heif_image_handle_release)) f(a0);
}

void heif_image_release(const struct heif_image* a0) {
  if (auto f = FC_HEIF_REAL(heif_image_release)) f(a0);
}

}  // extern "C"
