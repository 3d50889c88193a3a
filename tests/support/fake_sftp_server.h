// An SFTP version 3 server in memory, standing in for the SSH channel under
// the SFTP client: files and folders in maps, and the faults real servers
// make only by accident (short reads, replies out of order, a file that
// grew or shrank since it was listed, silence, hostile packets).
//
// It answers when the client looks for replies, all the requests that have
// come since it last did: each such turn is one round trip, which tests
// count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sftp/sftp_client.h"
#include "engine/sftp/sftp_packet.h"

namespace wendmark::testing {

class FakeSftpServer final : public sftp::SftpChannel {
 public:
  struct Entry {
    std::string name;
    sftp::Attributes attrs;
  };

  // Content.
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<Entry>> folders;
  // What STAT says of a file when it should differ from its content (a file
  // that changes between the listing and the transfer).
  std::map<std::string, uint64_t> statSize;

  // Behaviour.
  bool offerLimits = true;
  sftp::ServerLimits limits{256 * 1024, 255 * 1024, 255 * 1024, 64};
  uint32_t version = 3;
  // A read gets at most this much (0: all it asked for).
  size_t maxReadReply = 0;
  // Each turn's replies go out last first.
  bool reverse = false;
  // Bytes handed over per Receive (0: all there is).
  size_t deliverChunk = 0;
  // Entries per NAME reply to READDIR.
  size_t readdirBatch = 100;
  // Answers nothing from the next turn on.
  bool silent = false;
  // Each turn takes this long: a round trip's time.
  int turnDelayMs = 0;
  // Status code for a request of this type instead of its answer.
  std::map<uint8_t, uint32_t> fail;
  // Called with each request; a non-empty return replaces the answer (raw
  // bytes, length field included).
  std::function<std::string(uint8_t type, uint32_t id, sftp::PacketReader body)> override;

  // What happened.
  int turns = 0;
  std::vector<uint8_t> requests;
  // The most bytes asked for by READs not yet answered, over all turns.
  uint64_t maxReadBytesOut = 0;
  // The most bytes of WRITEs in one turn, and the largest single write.
  uint64_t maxWriteBytesInTurn = 0;
  size_t largestWrite = 0;
  std::set<std::string> openHandles;

  size_t Send(const char* data, size_t size) override;
  bool CanSend() override { return true; }
  size_t Receive(char* buffer, size_t size, int waitMs) override;

  // A reply packet's bytes, for `override`.
  static std::string Status(uint32_t id, uint32_t code, const std::string& message = "");

 private:
  void Turn();
  std::string Answer(const std::string& packet, uint64_t& readBytes, uint64_t& writeBytes);

  std::string in_;
  std::string out_;
  std::vector<std::string> pending_;
  bool started_ = false;
  uint32_t nextHandle_ = 1;
  std::map<std::string, std::string> handlePath_;
  std::map<std::string, size_t> dirPosition_;
};

}  // namespace wendmark::testing
