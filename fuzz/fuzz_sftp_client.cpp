// Fuzzes the SFTP client with whole reply streams: the input is what the
// server sends on the channel, handed over in pieces of a size the first
// byte chooses. The client runs a fixed session: start, a path, a listing,
// a download stopped after some bytes, an upload, single requests.
//
// Checked: nothing but RemoteError ever leaves the client; once it is no
// longer usable, not one more byte is sent; listed names keep to their
// bound; what the client sends stays small.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sftp/sftp_client.h"

namespace {

using namespace wendmark;

class Channel final : public sftp::SftpChannel {
 public:
  Channel(std::string_view input, size_t piece) : input_(input), piece_(piece) {}
  size_t Send(const char*, size_t size) override {
    if (client && !client->Usable()) __builtin_trap();
    sent += size;
    return size;
  }
  bool CanSend() override { return true; }
  size_t Receive(char* buffer, size_t size, int) override {
    const size_t n = std::min({size, piece_, input_.size()});
    std::copy_n(input_.data(), n, buffer);
    input_.remove_prefix(n);
    return n;
  }
  const sftp::SftpClient* client = nullptr;
  size_t sent = 0;

 private:
  std::string_view input_;
  size_t piece_;
};

class Observer final : public TransferObserver {
 public:
  void Progress(int64_t, int64_t current) override {
    if (current > 100000) throw ETransferCancelled();
  }
  size_t MaxBlock() override { return 8192; }
  bool StopRequested() override { return false; }
};

struct NullSink : DataSink {
  void Write(const char*, size_t) override {}
};

struct SmallSource : DataSource {
  size_t left = 100;
  size_t Read(char* buffer, size_t size) override {
    const size_t n = size < left ? size : left;
    for (size_t i = 0; i < n; ++i) buffer[i] = 'u';
    left -= n;
    return n;
  }
};

template <typename F>
void Quietly(F&& f) {
  try {
    f();
  } catch (const RemoteError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  Channel channel(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  sftp::SftpClient::Options options;
  // No reply that has not come already will come: a wait gives up at once.
  options.readTimeoutMs = 0;
  options.maxNameLength = 64;
  options.maxEntries = 1000;
  options.maxPacket = 1 << 18;
  options.readWindow = 1 << 16;
  options.writeWindow = 1 << 16;
  options.receiveWindow = 1 << 17;
  sftp::SftpClient client(channel, options);
  channel.client = &client;
  Quietly([&] { client.Start(); });
  Quietly([&] { (void)client.RealPath("."); });
  Quietly([&] {
    if (auto entries = client.ReadDir("/d", nullptr)) {
      for (const RemoteEntry& e : *entries) {
        if (e.name.size() > 64) __builtin_trap();
      }
    }
  });
  Quietly([&] {
    NullSink sink;
    Observer observer;
    client.Download("/f", 0, sink, observer);
  });
  Quietly([&] {
    SmallSource source;
    Observer observer;
    client.Upload(source, "/u", 0, 100, observer);
  });
  Quietly([&] { (void)client.Stat("/s", false); });
  Quietly([&] { client.Rename("/a", "/b"); });
  Quietly([&] { client.Ping(); });
  // Requests are small: a bounded session sends little, whatever came back.
  if (channel.sent > (1u << 20)) __builtin_trap();
  return 0;
}
