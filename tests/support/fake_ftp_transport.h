// An FTP "server" in memory for the client's transport seam: the control
// connection reads a fixed script of reply bytes (handed out in pieces of a
// chosen size) and records what the client writes; each data connection
// reads the next blob. No waiting, no sockets: used by tests and the fuzz
// target that feeds the client whole reply sequences.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ftp/ftp_client.h"

namespace wendmark::testing {

class ScriptStream final : public net::Stream {
 public:
  ScriptStream(std::string script, size_t piece, std::string* written)
      : script_(std::move(script)), piece_(std::max<size_t>(piece, 1)), written_(written) {}
  size_t Read(char* buffer, size_t size) override { return ReadNow(buffer, size); }
  size_t ReadNow(char* buffer, size_t size) override {
    const size_t n = std::min({size, piece_, script_.size() - at_});
    std::copy_n(script_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }
  void Write(const char* data, size_t size) override {
    if (written_) written_->append(data, size);
  }
  bool AtEnd() const override { return at_ == script_.size(); }

 private:
  std::string script_;
  size_t piece_;
  size_t at_ = 0;
  std::string* written_;
};

class FakeFtpTransport final : public ftp::FtpTransport {
 public:
  FakeFtpTransport(std::string controlScript, std::deque<std::string> dataBlobs, size_t piece = 4096)
      : control_(std::move(controlScript)), data_(std::move(dataBlobs)), piece_(piece) {}

  std::unique_ptr<net::Stream> ConnectControl() override {
    return std::make_unique<ScriptStream>(control_, piece_, &sent);
  }
  std::unique_ptr<net::Stream> ConnectData(uint16_t) override {
    std::string blob;
    if (!data_.empty()) {
      blob = std::move(data_.front());
      data_.pop_front();
    }
    return std::make_unique<ScriptStream>(std::move(blob), piece_, &uploaded);
  }

  std::string sent;      // every command line the client wrote
  std::string uploaded;  // every byte the client sent on data connections

 private:
  std::string control_;
  std::deque<std::string> data_;
  size_t piece_;
};

}  // namespace wendmark::testing
