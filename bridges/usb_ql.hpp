#pragma once
// The USB printer bridge. One call of fc_ql_send finds a Brother QL printer on USB (vendor
// 0x04F9, an interface of the printer class 7), opens that interface exclusively, writes one
// buffer to its bulk OUT endpoint, optionally reads one reply from its bulk IN endpoint, and
// closes the interface again. Failures are reported only through the result code and the
// message buffer; no exception crosses the bridge. No state is kept between calls, and calls
// from several threads are independent: while one call (or another program, or the kernel's
// printer driver) holds the interface, another call gets FC_QL_IN_USE.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FC_QL_OK = 0,          // the write, and the read if one was asked, completed
  FC_QL_NO_PRINTER = 1,  // "no Brother QL printer is connected"
  FC_QL_IN_USE = 2,      // printers exist but none could be opened; the message says why
  FC_QL_FAILED = 3,      // any other failure; the message says why
};

// data/data_len: the bytes to write. reply/reply_cap: where a reply is copied, reply_cap 0
// for no read (reply may be null). reply_len, product_id: receive the reply's length and the
// printer's USB product id (both set to 0 first; either may be null). timeout_ms: time-out of
// each transfer. message/message_cap: receives a NUL-terminated UTF-8 failure sentence, cut
// to message_cap - 1 bytes at a character boundary; untouched when null or message_cap is 0.
int fc_ql_send(const uint8_t* data, size_t data_len, uint8_t* reply, size_t reply_cap, size_t* reply_len,
               uint16_t* product_id, uint32_t timeout_ms, char* message, size_t message_cap);

#ifdef __cplusplus
}

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The bridge's logic runs over this narrow backend so that it can be exercised against a
// scripted device; the system backend speaks libusb-1.0.
namespace fc::usbql {

inline constexpr uint16_t kBrotherVendorId = 0x04F9;
inline constexpr uint8_t kPrinterClass = 7;

// Why an interface could not be opened.
enum class OpenFailure {
  InUse,         // another program or the kernel's printer driver holds it
  NoPermission,  // the device node may not be opened by this user
  Gone,          // the device went away between the lookup and the open
  Other,
};

struct Transfer {
  bool ok = false;
  size_t transferred = 0;
  std::string error;  // why a transfer failed; may be empty
};

struct EndpointInfo {
  uint8_t address = 0;     // bEndpointAddress: bit 7 set for IN
  uint8_t attributes = 0;  // bmAttributes: transfer type in the low two bits (2 = bulk)
};

// One opened printer-class interface; destroying it releases the interface and the device.
class Interface {
 public:
  virtual ~Interface() = default;
  // idProduct of the device descriptor; nullopt when no descriptor is available.
  virtual std::optional<uint16_t> product_id() = 0;
  // The interface's endpoints; nullopt when its descriptors are not available.
  virtual std::optional<std::vector<EndpointInfo>> endpoints() = 0;
  virtual Transfer write(uint8_t endpoint, const uint8_t* data, size_t len, uint32_t timeout_ms) = 0;
  virtual Transfer read(uint8_t endpoint, uint8_t* buf, size_t cap, uint32_t timeout_ms) = 0;
};

struct Opened {
  std::unique_ptr<Interface> iface;  // null when the open failed
  OpenFailure failure = OpenFailure::Other;
  std::string error;  // why it failed; may be empty
};

// A matching interface, found but not opened.
class Candidate {
 public:
  virtual ~Candidate() = default;
  virtual Opened open() = 0;
};

struct Lookup {
  bool ok = true;
  std::string error;                              // why the lookup failed
  std::vector<std::unique_ptr<Candidate>> found;  // in the order the system gives them
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every printer-class interface of a Brother device that is attached now.
  virtual Lookup find_printers() = 0;
};

// The libusb-1.0 backend.
Backend& system_backend();
// The backend fc_ql_send uses from now on; nullptr restores the system backend. For tests.
void set_backend(Backend* backend);

// fc_ql_send over the given backend.
int send(Backend& backend, const uint8_t* data, size_t data_len, uint8_t* reply, size_t reply_cap, size_t* reply_len,
         uint16_t* product_id, uint32_t timeout_ms, char* message, size_t message_cap);

}  // namespace fc::usbql
#endif
