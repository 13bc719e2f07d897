#pragma once
// A scripted Brother QL printer behind the USB bridge. Each fc_ql_send call plays the next
// step of the script (the last step repeats), and every call is logged: what was written,
// how large a reply was asked for, and the time-outs used. Installing the fake replaces the
// bridge's backend for the fake's lifetime.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridges/usb_ql.hpp"

namespace fc::test {

struct QlStep {
  enum class Kind {
    Attached,      // a printer answers as described below
    NoPrinter,     // nothing is attached
    InUse,         // every interface is held by someone else
    NoPermission,  // the device node may not be opened
    Gone,          // the printer went away between lookup and open
    LookupFails,   // the USB lookup itself fails
  };
  Kind kind = Kind::Attached;
  std::string open_error;                       // description of a failed open
  std::vector<usbql::OpenFailure> fail_before;  // interfaces ahead of the good one that fail to open
  std::optional<uint16_t> product_id = 0x2042;  // nullopt: no device descriptor
  bool descriptors = true;                      // false: endpoints() answers nullopt
  bool bulk_in = true, bulk_out = true;
  bool write_fails = false;
  std::optional<size_t> write_accepts;  // bytes the OUT endpoint takes; all when unset
  std::string write_error;
  bool read_fails = false;
  std::string read_error;
  std::vector<uint8_t> reply;  // what the IN endpoint answers

  static QlStep ready(std::vector<uint8_t> reply, uint16_t pid = 0x2042) {
    QlStep s;
    s.reply = std::move(reply);
    s.product_id = pid;
    return s;
  }
  static QlStep of(Kind k, std::string open_error = {}) {
    QlStep s;
    s.kind = k;
    s.open_error = std::move(open_error);
    return s;
  }
};

// A 32-byte status reply: header 0x80, then the bytes the probe reads.
inline std::vector<uint8_t> ql_status(uint8_t width_mm, uint8_t media_type, uint8_t length_mm, uint8_t error1 = 0,
                                      uint8_t error2 = 0) {
  std::vector<uint8_t> r(32, 0);
  r[0] = 0x80;
  r[1] = 0x20;
  r[2] = 0x42;  // 'B'
  r[3] = 0x30;  // series
  r[8] = error1;
  r[9] = error2;
  r[10] = width_mm;
  r[11] = media_type;
  r[17] = length_mm;
  return r;
}

class FakeQl final : public usbql::Backend {
 public:
  struct Call {
    bool opened = false;
    std::vector<uint8_t> written;
    bool wrote = false;
    size_t read_cap = 0;
    bool read = false;
    uint32_t write_timeout_ms = 0;
    uint32_t read_timeout_ms = 0;
  };

  explicit FakeQl(std::vector<QlStep> steps) : steps_(std::move(steps)) { usbql::set_backend(this); }
  ~FakeQl() override { usbql::set_backend(nullptr); }
  FakeQl(const FakeQl&) = delete;
  FakeQl& operator=(const FakeQl&) = delete;

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The bytes written by every call that wrote, in order.
  std::vector<std::vector<uint8_t>> writes() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : calls())
      if (c.wrote) out.push_back(c.written);
    return out;
  }

  usbql::Lookup find_printers() override {
    QlStep step;
    size_t index;
    {
      std::lock_guard lk(mu_);
      index = calls_.size();
      step = steps_.empty() ? QlStep{} : steps_[std::min(index, steps_.size() - 1)];
      calls_.emplace_back();
    }
    usbql::Lookup l;
    using K = QlStep::Kind;
    switch (step.kind) {
      case K::NoPrinter: return l;
      case K::LookupFails:
        l.ok = false;
        l.error = step.open_error.empty() ? "USB lookup failed (LIBUSB_ERROR_OTHER)" : step.open_error;
        return l;
      case K::InUse: l.found.push_back(std::make_unique<Failing>(usbql::OpenFailure::InUse, step.open_error)); return l;
      case K::NoPermission:
        l.found.push_back(std::make_unique<Failing>(usbql::OpenFailure::NoPermission, step.open_error));
        return l;
      case K::Gone: l.found.push_back(std::make_unique<Failing>(usbql::OpenFailure::Gone, step.open_error)); return l;
      case K::Attached: break;
    }
    for (auto f : step.fail_before) l.found.push_back(std::make_unique<Failing>(f, step.open_error));
    l.found.push_back(std::make_unique<Good>(this, index, step));
    return l;
  }

 private:
  class Failing final : public usbql::Candidate {
   public:
    Failing(usbql::OpenFailure f, std::string e) : f_(f), e_(std::move(e)) {}
    usbql::Opened open() override {
      usbql::Opened o;
      o.failure = f_;
      o.error = e_;
      return o;
    }

   private:
    usbql::OpenFailure f_;
    std::string e_;
  };

  class Iface final : public usbql::Interface {
   public:
    Iface(FakeQl* owner, size_t index, QlStep step) : owner_(owner), index_(index), step_(std::move(step)) {}
    std::optional<uint16_t> product_id() override { return step_.product_id; }
    std::optional<std::vector<usbql::EndpointInfo>> endpoints() override {
      if (!step_.descriptors) return std::nullopt;
      std::vector<usbql::EndpointInfo> eps = {{0x83, 0x03}};  // an interrupt endpoint is never used
      if (step_.bulk_out) eps.push_back({0x02, 0x02});
      if (step_.bulk_in) eps.push_back({0x81, 0x02});
      return eps;
    }
    usbql::Transfer write(uint8_t ep, const uint8_t* data, size_t len, uint32_t timeout_ms) override {
      usbql::Transfer t;
      size_t take = std::min(len, step_.write_accepts.value_or(len));
      {
        std::lock_guard lk(owner_->mu_);
        auto& c = owner_->calls_[index_];
        c.wrote = ep == 0x02;
        c.written.assign(data, data + take);
        c.write_timeout_ms = timeout_ms;
      }
      if (step_.write_fails) {
        t.error = step_.write_error;
        return t;
      }
      t.ok = true;
      t.transferred = take;
      return t;
    }
    usbql::Transfer read(uint8_t ep, uint8_t* buf, size_t cap, uint32_t timeout_ms) override {
      usbql::Transfer t;
      {
        std::lock_guard lk(owner_->mu_);
        auto& c = owner_->calls_[index_];
        c.read = ep == 0x81;
        c.read_cap = cap;
        c.read_timeout_ms = timeout_ms;
      }
      if (step_.read_fails) {
        t.error = step_.read_error;
        return t;
      }
      size_t n = std::min(cap, step_.reply.size());
      if (n) std::memcpy(buf, step_.reply.data(), n);
      t.ok = true;
      t.transferred = n;
      return t;
    }

   private:
    FakeQl* owner_;
    size_t index_;
    QlStep step_;
  };

  class Good final : public usbql::Candidate {
   public:
    Good(FakeQl* owner, size_t index, QlStep step) : owner_(owner), index_(index), step_(std::move(step)) {}
    usbql::Opened open() override {
      {
        std::lock_guard lk(owner_->mu_);
        owner_->calls_[index_].opened = true;
      }
      usbql::Opened o;
      o.iface = std::make_unique<Iface>(owner_, index_, step_);
      return o;
    }

   private:
    FakeQl* owner_;
    size_t index_;
    QlStep step_;
  };

  std::vector<QlStep> steps_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace fc::test
