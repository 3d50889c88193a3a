// Fuzzes the FTP client with whole reply sequences: the input is what the
// server says on the control connection (and, after a 0xFF 0xFF mark, what
// it sends on data connections, blob after blob separated by 0xFF 0xFE),
// handed to the client in pieces of a size the first byte chooses. The
// client runs a fixed session: login, folder commands, a listing, a
// download stopped after some bytes, an upload, abort, goodbye.
//
// Checked: nothing but RemoteError ever leaves the client; once the session
// has ended, not one more byte is sent; listed names are single path
// elements; what the client sends stays small.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ftp/ftp_client.h"
#include "tests/support/fake_ftp_transport.h"

namespace {

using wendmark::RemoteError;

class Observer : public wendmark::TransferObserver {
 public:
  explicit Observer(int64_t stopAfter) : stopAfter_(stopAfter) {}
  void Progress(int64_t, int64_t current) override {
    if (current > stopAfter_) throw wendmark::ETransferCancelled();
  }
  size_t MaxBlock() override { return 4096; }
  bool StopRequested() override { return false; }

 private:
  int64_t stopAfter_;
};

struct NullSink : wendmark::DataSink {
  void Write(const char*, size_t) override {}
};

struct SmallSource : wendmark::DataSource {
  size_t left = 10;
  size_t Read(char* buffer, size_t size) override {
    const size_t n = size < left ? size : left;
    for (size_t i = 0; i < n; ++i) buffer[i] = 'u';
    left -= n;
    return n;
  }
};

std::deque<std::string> SplitBlobs(std::string_view data) {
  std::deque<std::string> blobs;
  for (;;) {
    const size_t mark = data.find("\xff\xfe");
    blobs.emplace_back(data.substr(0, mark));
    if (mark == std::string_view::npos) return blobs;
    data.remove_prefix(mark + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t piece = bytes[0] % 64 + 1;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t mark = input.find("\xff\xff");
  const std::string control(input.substr(0, mark));
  const std::deque<std::string> data =
      mark == std::string_view::npos ? std::deque<std::string>{} : SplitBlobs(input.substr(mark + 2));

  auto transport = std::make_shared<wendmark::testing::FakeFtpTransport>(control, data, piece);
  wendmark::ftp::FtpClient client;
  client.Transport = transport;
  client.Username = "alice";
  client.Password = "pw";

  // Runs one call; once the client is inactive, the call must send nothing.
  auto step = [&](const std::function<void()>& call) {
    const bool wasActive = client.Active();
    const size_t sentBefore = transport->sent.size();
    try {
      call();
    } catch (const RemoteError&) {
    }
    if (!wasActive && transport->sent.size() != sentBefore) __builtin_trap();
    if (transport->sent.size() > 64 * 1024) __builtin_trap();
  };

  try {
    client.Connect();  // the one call that may start from an inactive client
  } catch (const RemoteError&) {
  }
  step([&] { client.Login(); });
  step([&] { client.GetCurrentDir(); });
  step([&] { client.ChangeDir("/x"); });
  step([&] {
    for (const auto& entry : client.List("")) {
      if (entry.name.empty() ||
          entry.name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos) {
        __builtin_trap();
      }
    }
  });
  step([&] { client.Size("/f"); });
  step([&] {
    NullSink sink;
    Observer observer(static_cast<int64_t>(piece) * 100);
    client.Download("/f", sink, 0, observer);
  });
  step([&] {
    SmallSource source;
    Observer observer(INT64_MAX);
    client.Upload(source, "/u", 0, 10, observer);
  });
  step([&] { client.Abort(); });
  step([&] { client.MakeDir("/d"); });
  step([&] { client.Delete("/f"); });
  step([&] { client.Noop(); });
  step([&] { client.Disconnect(); });
  if (client.Active()) __builtin_trap();  // Disconnect never leaves it open
  return 0;
}
