/*
 * Sends one buffer to a Brother printer over USB and, if asked, reads one reply. Control runs from
 * fc_ql_send through send, which turns exceptions into a result code, to send_impl, which sees
 * only a Backend, its Candidates and the one Interface it manages to open. In the libusb versions
 * of these, candidates and interfaces share one Context through shared_ptr, so the context is
 * closed after the last of them is gone. Failures in send_impl leave through fail, which fills the
 * message and returns the code.
 */
#include "bridges/usb_ql.hpp"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>

namespace fc::usbql {

namespace {

// The limit counts the NUL. With cap 5, the 6-byte text "caféx" gives n = 4, which falls on the
// second byte of é, so n drops to 3 and "caf" is written; text that fits is not shortened.
void write_message(char* message, size_t cap, const std::string& text) {
  if (!message || cap == 0) return;
  size_t n = std::min(text.size(), cap - 1);
  // Never cut inside a UTF-8 sequence: back off to the start of the cut character.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

int fail(int code, const std::string& text, char* message, size_t cap) {
  write_message(message, cap, text.empty() ? std::string("unknown error") : text);
  return code;
}

// ---- libusb ----

std::string usb_error(int code) { return libusb_strerror(static_cast<libusb_error>(code)); }

// One libusb context per call, kept alive by everything found or opened through it.
struct Context {
  libusb_context* ctx = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (ctx) libusb_exit(ctx);
  }
};

// Takes over an open handle whose interface is already claimed. The destructor releases before
// closing because the release needs the handle, and ctx_ is dropped only after both.
class UsbInterface final : public Interface {
 public:
  UsbInterface(std::shared_ptr<Context> ctx, libusb_device_handle* h, int number, std::optional<uint16_t> pid,
               std::optional<std::vector<EndpointInfo>> eps)
      : ctx_(std::move(ctx)), h_(h), number_(number), pid_(pid), eps_(std::move(eps)) {}
  ~UsbInterface() override {
    libusb_release_interface(h_, number_);
    libusb_close(h_);
  }
  UsbInterface(const UsbInterface&) = delete;
  UsbInterface& operator=(const UsbInterface&) = delete;

  std::optional<uint16_t> product_id() override { return pid_; }
  std::optional<std::vector<EndpointInfo>> endpoints() override { return eps_; }

  Transfer write(uint8_t ep, const uint8_t* data, size_t len, uint32_t timeout_ms) override {
    // libusb takes a non-const buffer for both directions; for an OUT endpoint it only reads from
    // it, so the cast changes nothing.
    return bulk(ep, const_cast<uint8_t*>(data), len, timeout_ms, "USB write failed");
  }
  Transfer read(uint8_t ep, uint8_t* buf, size_t cap, uint32_t timeout_ms) override {
    return bulk(ep, buf, cap, timeout_ms, "USB read failed");
  }

 private:
  Transfer bulk(uint8_t ep, uint8_t* buf, size_t len, uint32_t timeout_ms, const char* what) {
    Transfer t;
    // libusb takes the length as an int, so a larger value would not survive the cast below.
    if (len > static_cast<size_t>(INT32_MAX)) {
      t.error = std::string(what) + ": the buffer is too large";
      return t;
    }
    int got = 0;
    int r = libusb_bulk_transfer(h_, ep, buf, static_cast<int>(len), &got, timeout_ms);
    // Kept even when the transfer fails, because a time-out can come after part of the data has
    // moved.
    t.transferred = static_cast<size_t>(std::max(got, 0));
    if (r != 0) {
      t.error = std::string(what) + ": " + usb_error(r);
      return t;
    }
    t.ok = true;
    return t;
  }

  std::shared_ptr<Context> ctx_;
  libusb_device_handle* h_;
  int number_;
  std::optional<uint16_t> pid_;
  std::optional<std::vector<EndpointInfo>> eps_;
};

// Holds its own reference to the device, which keeps dev_ valid after find_printers frees the list
// it came from.
class UsbCandidate final : public Candidate {
 public:
  UsbCandidate(std::shared_ptr<Context> ctx, libusb_device* dev, int number, int alt, uint16_t pid,
               std::vector<EndpointInfo> eps)
      : ctx_(std::move(ctx)),
        dev_(libusb_ref_device(dev)),
        number_(number),
        alt_(alt),
        pid_(pid),
        eps_(std::move(eps)) {}
  ~UsbCandidate() override { libusb_unref_device(dev_); }
  UsbCandidate(const UsbCandidate&) = delete;
  UsbCandidate& operator=(const UsbCandidate&) = delete;

  Opened open() override {
    Opened o;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev_, &h);
    if (r != 0) return failed(r, o);
    // Only 1 means a driver is attached. 0 and negative codes, such as a platform without support
    // for this query, go on to the claim, which then decides.
    int k = libusb_kernel_driver_active(h, number_);
    if (k == 1) {
      libusb_close(h);
      o.failure = OpenFailure::InUse;
      o.error = "the printer is held by the system's printer driver (usblp)";
      return o;
    }
    r = libusb_claim_interface(h, number_);
    if (r != 0) {
      libusb_close(h);
      if (r == LIBUSB_ERROR_BUSY) {
        o.failure = OpenFailure::InUse;
        o.error = "another program is using the printer";
        return o;
      }
      return failed(r, o);
    }
    // Choosing a setting needs the claim first. eps_ was read from setting alt_, so a nonzero one
    // must be active before those endpoints are used.
    if (alt_ != 0) {
      r = libusb_set_interface_alt_setting(h, number_, alt_);
      if (r != 0) {
        libusb_release_interface(h, number_);
        libusb_close(h);
        return failed(r, o);
      }
    }
    o.iface = std::make_unique<UsbInterface>(ctx_, h, number_, pid_, eps_);
    return o;
  }

 private:
  Opened failed(int r, Opened& o) {
    if (r == LIBUSB_ERROR_ACCESS) {
      o.failure = OpenFailure::NoPermission;
      o.error = "No permission to use the Brother QL printer on USB bus " +
                std::to_string(libusb_get_bus_number(dev_)) + ", device " +
                std::to_string(libusb_get_device_address(dev_)) +
                ". Install the udev rule 60-fennel-crag-brother-ql.rules in /etc/udev/rules.d and reconnect the "
                "printer.";
    } else if (r == LIBUSB_ERROR_NO_DEVICE) {
      o.failure = OpenFailure::Gone;
      o.error = "the printer was disconnected";
    } else {
      o.failure = OpenFailure::Other;
      o.error = "could not open the printer: " + usb_error(r);
    }
    // o is a reference, so a plain return would try to copy it, which the unique_ptr inside
    // forbids.
    return std::move(o);
  }

  std::shared_ptr<Context> ctx_;
  libusb_device* dev_;
  int number_;
  int alt_;
  uint16_t pid_;
  std::vector<EndpointInfo> eps_;
};

class LibusbBackend final : public Backend {
 public:
  Lookup find_printers() override {
    Lookup l;
    auto ctx = std::make_shared<Context>();
    int r = libusb_init(&ctx->ctx);
    if (r != 0) {
      ctx->ctx = nullptr;
      l.ok = false;
      l.error = std::string("USB lookup failed (") + libusb_error_name(r) + ")";
      return l;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx->ctx, &list);
    if (n < 0) {
      l.ok = false;
      l.error = std::string("USB lookup failed (") + libusb_error_name(static_cast<int>(n)) + ")";
      return l;
    }
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device* dev = list[i];
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(dev, &dd) != 0 || dd.idVendor != kBrotherVendorId) continue;
      libusb_config_descriptor* cfg = nullptr;
      // Falls back to the first configuration when no active one can be read; if that fails too,
      // only this device is skipped and the lookup goes on.
      if (libusb_get_active_config_descriptor(dev, &cfg) != 0 && libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        continue;
      for (int k = 0; k < cfg->bNumInterfaces; ++k) {
        const libusb_interface& itf = cfg->interface[k];
        for (int a = 0; a < itf.num_altsetting; ++a) {
          const libusb_interface_descriptor& d = itf.altsetting[a];
          if (d.bInterfaceClass != kPrinterClass) continue;
          std::vector<EndpointInfo> eps;
          for (int e = 0; e < d.bNumEndpoints; ++e)
            eps.push_back({d.endpoint[e].bEndpointAddress, d.endpoint[e].bmAttributes});
          l.found.push_back(std::make_unique<UsbCandidate>(ctx, dev, d.bInterfaceNumber, d.bAlternateSetting,
                                                           dd.idProduct, std::move(eps)));
          break;  // one candidate per interface: its first printer-class setting
        }
      }
      libusb_free_config_descriptor(cfg);
    }
    // The 1 also drops the list's reference on each device; those in l.found live on through their
    // candidates.
    libusb_free_device_list(list, 1);
    return l;
  }
};

// Null stands for the system backend. The pointer is not owned, so a backend set here must outlive
// the calls that use it.
std::atomic<Backend*> g_backend{nullptr};

int send_impl(Backend& backend, const uint8_t* data, size_t data_len, uint8_t* reply, size_t reply_cap,
              size_t* reply_len, uint16_t* product_id, uint32_t timeout_ms, char* message, size_t message_cap) {
  if (reply_len) *reply_len = 0;
  if (product_id) *product_id = 0;
  if (!data && data_len > 0) return fail(FC_QL_FAILED, "no data was given to send", message, message_cap);

  Lookup lookup = backend.find_printers();
  if (!lookup.ok) return fail(FC_QL_FAILED, lookup.error, message, message_cap);
  if (lookup.found.empty()) return fail(FC_QL_NO_PRINTER, "no Brother QL printer is connected", message, message_cap);

  std::unique_ptr<Interface> iface;
  std::string last_error, in_use_error, permission_error;
  // all_gone can start true because found is not empty here: it stays true only if each open
  // failed with Gone.
  bool any_in_use = false, any_permission = false, all_gone = true;
  for (auto& c : lookup.found) {
    Opened o = c->open();
    if (o.iface) {
      iface = std::move(o.iface);
      break;
    }
    last_error = o.error;
    if (o.failure != OpenFailure::Gone) all_gone = false;
    if (o.failure == OpenFailure::InUse) {
      any_in_use = true;
      in_use_error = o.error;
    } else if (o.failure == OpenFailure::NoPermission) {
      any_permission = true;
      permission_error = o.error;
    }
  }
  if (!iface) {
    // A printer that someone holds is "in use"; one this user may not open is a failure the
    // user must act on; one that vanished is no printer at all.
    if (any_in_use)
      return fail(FC_QL_IN_USE, in_use_error.empty() ? "the printer is in use" : in_use_error, message, message_cap);
    if (any_permission) return fail(FC_QL_FAILED, permission_error, message, message_cap);
    if (all_gone) return fail(FC_QL_NO_PRINTER, "no Brother QL printer is connected", message, message_cap);
    // Reached when at least one open failed as Other and none as InUse or NoPermission; the text
    // is that of the last candidate tried.
    return fail(FC_QL_IN_USE, last_error.empty() ? "the printer is in use" : last_error, message, message_cap);
  }

  // Set before any transfer, so the caller learns the product id even if the write fails.
  if (product_id) *product_id = iface->product_id().value_or(0);

  std::optional<uint8_t> in_ep, out_ep;
  if (auto eps = iface->endpoints()) {
    for (const auto& e : *eps) {
      // The first bulk endpoint in each direction wins: 0x81 with attributes 2 becomes in_ep, 0x02
      // with attributes 2 becomes out_ep.
      if ((e.attributes & 0x03) != 0x02) continue;  // bulk only
      if (e.address & 0x80) {
        if (!in_ep) in_ep = e.address;
      } else if (!out_ep) {
        out_ep = e.address;
      }
    }
  }
  if (!out_ep) return fail(FC_QL_FAILED, "the printer exposes no bulk endpoint", message, message_cap);

  Transfer w = iface->write(*out_ep, data, data_len, timeout_ms);
  if (!w.ok || w.transferred < data_len)
    return fail(FC_QL_FAILED, w.error.empty() ? "the printer did not accept the data" : w.error, message, message_cap);
  if (reply_cap == 0) return FC_QL_OK;

  // Checked only when a reply is wanted, so a printer without a bulk IN endpoint can still be
  // written to. By now the data has been sent.
  if (!in_ep) return fail(FC_QL_FAILED, "the printer has no reply channel", message, message_cap);
  // A buffer of its own leaves reply untouched if the read fails, and lets the read take place
  // when reply is null.
  std::vector<uint8_t> buf(reply_cap, 0);
  Transfer r = iface->read(*in_ep, buf.data(), reply_cap, timeout_ms);
  if (!r.ok) return fail(FC_QL_FAILED, r.error.empty() ? "the printer did not answer" : r.error, message, message_cap);
  if (reply && reply_len) {
    size_t n = std::min(r.transferred, reply_cap);
    std::memcpy(reply, buf.data(), n);
    *reply_len = n;
  }
  return FC_QL_OK;
}

}  // namespace

Backend& system_backend() {
  static LibusbBackend b;
  return b;
}

void set_backend(Backend* backend) { g_backend.store(backend); }

int send(Backend& backend, const uint8_t* data, size_t data_len, uint8_t* reply, size_t reply_cap, size_t* reply_len,
         uint16_t* product_id, uint32_t timeout_ms, char* message, size_t message_cap) {
  try {
    return send_impl(backend, data, data_len, reply, reply_cap, reply_len, product_id, timeout_ms, message,
                     message_cap);
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the interface by now, so the printer is released before the
    // message is written.
    return fail(FC_QL_FAILED, e.what(), message, message_cap);
  } catch (...) {
    return fail(FC_QL_FAILED, "unknown error", message, message_cap);
  }
}

}  // namespace fc::usbql

extern "C" int fc_ql_send(const uint8_t* data, size_t data_len, uint8_t* reply, size_t reply_cap, size_t* reply_len,
                          uint16_t* product_id, uint32_t timeout_ms, char* message, size_t message_cap) {
  // Loaded once, so the null test and the use see the same backend even if set_backend runs in
  // between.
  fc::usbql::Backend* b = fc::usbql::g_backend.load();
  return fc::usbql::send(b ? *b : fc::usbql::system_backend(), data, data_len, reply, reply_cap, reply_len, product_id,
                         timeout_ms, message, message_cap);
}
