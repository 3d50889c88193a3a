// A small FTP server inside the test process, for faults real servers do not
// produce on demand: split or refused replies, dropped connections, foreign
// PASV addresses, odd listings. It listens on 127.0.0.1 (ephemeral port),
// serves in-memory files, passive mode only, and records every command line.
// Blocking sockets, one thread per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::testing {

class ScriptedFtpServer {
 public:
  // One control connection, as a handler sees it. Its methods run on that
  // connection's thread; send errors (the client went away) are ignored.
  class Session {
   public:
    virtual std::size_t index() const = 0;  // 0 for the first connection
    virtual void Reply(int code, std::string_view text) = 0;
    // "code-first", the middle lines as given, "code last".
    virtual void ReplyLines(int code, const std::vector<std::string>& lines) = 0;
    virtual void SendRaw(std::string_view bytes) = 0;
    // Each chunk sent on its own (TCP_NODELAY), with PAUSE between them.
    virtual void SendChunks(const std::vector<std::string>& chunks, std::chrono::milliseconds pause) = 0;
    // Ends the connection once the handler returns.
    virtual void Close() = 0;
    // A passive data listener on 127.0.0.1, replacing any earlier one.
    virtual uint16_t OpenPassive() = 0;
    // Waits for the client on the passive listener, sends, closes. False when
    // there is no listener or the client does not connect.
    virtual bool SendData(std::string_view bytes) = 0;
    // The same, one byte at a time with PAUSE between them; false once the
    // client has gone away.
    virtual bool TrickleData(std::string_view bytes, std::chrono::milliseconds pause) = 0;
    virtual std::optional<std::string> ReceiveData() = 0;
    // Returns when the test ends (the server is destroyed): a reply the
    // server withholds, without a guess at how long the test needs.
    virtual void HoldUntilTheEnd() = 0;
    // What the server does for VERB when no handler overrides it.
    virtual void RunDefault(const std::string& verb, const std::string& argument) = 0;

   protected:
    ~Session() = default;
  };

  // Replaces the server's answer to one command verb.
  using Handler = std::function<void(Session& session, const std::string& argument)>;

  // The verb whose handler sends the greeting when a client connects.
  static constexpr char kGreeting[] = "<greeting>";

  ScriptedFtpServer();
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  uint16_t port() const;

  // FEAT lines without the leading space; default: EPSV, PASV, SIZE, REST STREAM, UTF8.
  void SetFeatures(std::vector<std::string> features);
  // Text sent for LIST / MLSD of FOLDER (an absolute path); the folder then exists.
  void SetList(const std::string& folder, std::string text);
  void SetMlsd(const std::string& folder, std::string text);
  // A file for RETR and SIZE; its folders then exist.
  void SetFile(const std::string& path, std::string content);
  void AddFolder(const std::string& path);
  // A file as it is now, after the client's uploads and deletions.
  std::optional<std::string> File(const std::string& path) const;
  bool HasFolder(const std::string& path) const;

  // Overrides VERB (any case) on every connection.
  void On(const std::string& verb, Handler handler);

  // A login beyond MAX live logins of the same user gets REFUSAL_CODE at
  // PASS (421 also closes the connection). 0 means no limit.
  void LimitLoginsPerUser(std::size_t max, int refusal_code = 530);

  // Ends control connection INDEX from the server's side, as a server's
  // idle time-out does.
  void Drop(std::size_t index);

  // Every command line received on connection INDEX, without CRLF, in order
  // (PASS included: this is a test server).
  std::vector<std::string> Commands(std::size_t index) const;
  std::vector<std::vector<std::string>> AllCommands() const;
  std::size_t ConnectionCount() const;
  // Waits until every connection has ended, so the record is complete; false
  // if some are still open after LIMIT.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection INDEX has received LINE (a connection the client
  // opens on a thread of its own may not exist yet); false after LIMIT.
  bool WaitForCommand(std::size_t index, const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Ready-made handlers for the usual faults.
  static Handler Reply(int code, std::string text);
  static Handler ReplyAndClose(int code, std::string text);
  static Handler CloseConnection();
  static Handler SendChunks(std::vector<std::string> chunks,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(30));
  // A PASV reply naming IPV4 while the data listener is on 127.0.0.1.
  static Handler PasvNaming(std::string ipv4);
  // The text of a 227 reply: "Entering Passive Mode (h1,h2,h3,h4,p1,p2)."
  static std::string PasvReply(std::string_view ipv4, uint16_t port);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendmark::testing
