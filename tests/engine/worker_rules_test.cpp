// The one set of command handlers: each protocol rule flipped on a session
// shows its effect; every command ends with one outcome event that says how
// it ended; and a download of files picked from a listing asks the server
// nothing per file that the listing already said.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/commands/protocol_rules.h"
#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::ScriptedFtpServer;
using testing::TempFolder;
using testing::WorkerHarness;

// Expected texts come from the same message catalogue the engine prints from, so a check pins
// which message was used and with which arguments, and a reworded message does not break it.
std::string En(int id, std::vector<lang::FormatArg> args = {}) {
  return lang::FormatArgs(lang::MessageTable(id, 0), args);
}

// Searching backwards from position 0 can match only at the start of a line, so a prefix further
// inside a line does not count. An empty list gives false, which the negated checks rely on when
// nothing was sent or logged.
bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// CmdType is not set here: the outcome test posts these commands and expects ftpConnect as their
// kind, so a new default in TFTPCommand would turn them into something else. Protocol also keeps
// its default, and the lookup test overrides it.
std::unique_ptr<TFTPCommand> ConnectTo(uint16_t port, std::string password = "pw") {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->Server = "127.0.0.1";
  cmd->Port = port;
  cmd->Username = "alice";
  cmd->Password = std::move(password);
  return cmd;
}

// Fills in only the kind and the single RemotePath. Commands that need a local path, a list of
// paths or folders get those from the caller before posting.
std::unique_ptr<TFTPCommand> Command(TFTPCmdType type, std::string remote = {}) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = type;
  cmd->RemotePath = std::move(remote);
  return cmd;
}

// One group per outcome for failure messages: kind, result, items done and failed. A download that
// fetched one file ends in ":1/0:local ", one that found nothing to fetch in ":0/1:local ", after
// the numbers of its kind and result.
std::string Describe(const std::vector<TCommandOutcome>& outcomes) {
  std::string out;
  for (const auto& o : outcomes) {
    out += std::to_string(o.Kind) + ":" + std::to_string(static_cast<int>(o.Result)) + ":" +
           std::to_string(o.ItemsDone) + "/" + std::to_string(o.ItemsFailed) +
           (o.LocalChanged ? ":local" : "") + " ";
  }
  return out;
}

// ---------------------------------------------------------------- the rules

struct RunRecord {
  // Kept in the order they arrived, each with its sort in front, such as "log:", "status:" or
  // "dir:". The check of the connecting message depends on that order, since it reads the first
  // entry.
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> commands;  // per connection
  std::map<std::string, std::string> localFiles;   // name -> content, in the target folder
  // Kept as text because the connecting messages contain it, and because the checks run after
  // Execute has returned, when the server that had this port is gone.
  std::string port;
  // Shows the events and the commands per connection, which is what the predicates look at. A
  // failed expectation on a bare bool would otherwise say nothing about what happened.
  std::string Dump() const {
    std::string out;
    for (const auto& e : events) out += "  " + e + "\n";
    for (size_t i = 0; i < commands.size(); ++i) {
      out += "  connection " + std::to_string(i) + ":";
      for (const auto& c : commands[i]) out += " [" + c + "]";
      out += "\n";
    }
    return out;
  }
  // Compares whole lines, over the session's connection and any others the run opened. A negated
  // check therefore says that no connection sent the line, not just that the session didn't.
  bool Sent(const std::string& line) const {
    for (const auto& connection : commands) {
      if (std::find(connection.begin(), connection.end(), line) != connection.end()) return true;
    }
    return false;
  }
  // For commands whose argument should not matter: "REST" as a prefix rules out a restart at
  // whatever offset, where Sent would rule out a single one.
  bool SentPrefix(const std::string& prefix) const {
    for (const auto& connection : commands) {
      if (HasPrefix(connection, prefix)) return true;
    }
    return false;
  }
  bool Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  bool HasPrefixEvent(const std::string& prefix) const { return HasPrefix(events, prefix); }
};

// One rule and the evidence for it. Execute runs the same actions twice, with the rule on and then
// off, and the two predicates must each recognise their own run. A predicate that would also hold
// for the other run proves nothing about the rule.
struct RuleCase {
  const char* rule;
  // Receives a fresh copy of the FTP rules, so whatever else it changes holds for this case alone.
  // The slashes case uses that to switch off a second rule that would hide the effect.
  std::function<void(ProtocolRules&, bool)> set;
  // Prepares the server and the local folder, then posts the commands
  // after the connect.
  std::function<void(ScriptedFtpServer&, const fs::path& local, WorkerHarness&)> act;
  // What the run shows with the rule on and off.
  std::function<bool(const RunRecord&)> whenOn;
  // Where this only says that something is missing, it should also check that the action itself
  // took place, as the upload case does with STOR. Otherwise a run that broke early would pass.
  std::function<bool(const RunRecord&)> whenOff;
  // Makes the login end in a 530 reply, for rules that show only when a connect fails. The act of
  // such a case has no session to work with.
  bool connectFails = false;
};

// Builds a server, a folder and a worker of its own for the run, so neither the previous case nor
// the other setting of the rule can leave anything behind. The returned record is a copy and
// outlives all three.
RunRecord Execute(const RuleCase& c, bool value) {
  ProtocolRules rules = FtpRules();
  c.set(rules, value);
  // Declared before the folder and the harness on purpose: locals are destroyed in reverse order,
  // so the harness goes first, while the server and the folder it works with still exist.
  ScriptedFtpServer server;
  server.SetList("/", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 x.txt\r\n");
  TempFolder local;
  WorkerHarness h({}, [rules](WorkerCore& core) { core.hooks.rules = rules; });
  h.Post(ConnectTo(server.port(), c.connectFails ? "wrong" : "pw"));
  if (c.connectFails) {
    server.On("PASS", ScriptedFtpServer::Reply(530, "Login incorrect."));
  }
  c.act(server, local.Path(), h);
  // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns a RunRecord. After a failure here the record is still
  // gathered and dumped.
  EXPECT_TRUE(h.Settle());
  // The worker being done does not mean the server has noted down the last lines it was sent. The
  // result is not checked, so a server that is still busy does not fail the run by itself.
  server.WaitUntilIdle(std::chrono::milliseconds(100));
  // Filled by position: events, commands, no files yet, port. A field added to RunRecord anywhere
  // but at its end shifts these values.
  RunRecord run{h.record().events, server.AllCommands(), {}, std::to_string(server.port())};
  for (const auto& e : fs::directory_iterator(local.Path())) {
    // Only files directly in the target folder are recorded. A folder download puts its files
    // further down, so the cases that walk a folder look at the commands and the log instead.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The braces build the string from a pair of stream iterators, the empty one marking the end,
    // so the file is read whole and byte for byte.
    run.localFiles[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return run;
}

// LocalPath is the target folder here, and the files keep their names in it. Sizes belong to names
// by position: leave them out altogether or give one for each name.
std::unique_ptr<TFTPCommand> DownloadOf(const fs::path& local, std::vector<std::string> names,
                                        std::vector<int64_t> sizes = {}) {
  auto cmd = Command(ftpDownload);
  cmd->LocalPath = local.string();
  cmd->RemotePaths = std::move(names);
  cmd->RemoteSizes = std::move(sizes);
  return cmd;
}

TEST(ProtocolRulesTest, EachRuleFlippedShowsItsEffect) {
  const std::vector<RuleCase> cases = {
      {"serverKeepsFolder", [](ProtocolRules& r, bool v) { r.serverKeepsFolder = v; },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         // Both runs must end up in /sub and report it. What differs is the way there: with the
         // rule the typed name goes to the server as "CWD sub", without it that line is never
         // sent.
         s.SetList("/sub", "");
         h.Post(Command(ftpChangeDir, "sub"));
       },
       [](const RunRecord& r) { return r.Sent("CWD sub") && r.Has("dir:/sub"); },
       [](const RunRecord& r) { return !r.Sent("CWD sub") && r.Has("dir:/sub"); }},
      {"slashes (kept)",
       [](ProtocolRules& r, bool v) {
         r.serverKeepsFolder = false;  // the folder as typed, trailing slashes and all
         r.slashes = v ? RemotePath::Slashes::Keep : RemotePath::Slashes::Drop;
       },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         s.AddFolder("/a");
         // The folder's spelling shows only once a name is joined to it: "/a//" kept as typed and
         // joined with "b" gives "/a//b", with the slashes dropped it gives "/a/b".
         h.Post(Command(ftpChangeDir, "/a//"));
         h.Post(Command(ftpMakeDir, "b"));
       },
       [](const RunRecord& r) { return r.Sent("MKD /a//b"); },
       [](const RunRecord& r) { return r.Sent("MKD /a/b"); }},
      {"connectingMessage",
       [](ProtocolRules& r, bool v) { r.connectingMessage = v ? msg::ConnectingSftpTo : msg::ConnectingTo; },
       [](ScriptedFtpServer&, const fs::path&, WorkerHarness&) {},
       [](const RunRecord& r) {
         // The connecting message has to be the very first event, before the login is tried.
         // Should there be no events, at() throws and the test fails instead of reading past the
         // end.
         return r.events.at(0) == "log:" + En(msg::ConnectingSftpTo, {std::string("127.0.0.1"), r.port});
       },
       [](const RunRecord& r) {
         return r.events.at(0) == "log:" + En(msg::ConnectingTo, {std::string("127.0.0.1"), r.port});
       }},
      {"connectFailureInServersWords", [](ProtocolRules& r, bool v) { r.connectFailureInServersWords = v; },
       [](ScriptedFtpServer&, const fs::path&, WorkerHarness&) {},
       [](const RunRecord& r) {
         // In the server's words means the bare reply with no catalogue text around it, and also
         // no change of the status line to disconnected. The other setting shows both.
         return r.HasPrefixEvent("log:530 Login incorrect.") && !r.Has("status:" + En(msg::Disconnected));
       },
       [](const RunRecord& r) {
         return r.HasPrefixEvent("log:" +
                                 En(msg::ConnectFailedWith, {std::string("530 Login incorrect.")})) &&
                r.Has("status:" + En(msg::Disconnected));
       },
       true},
      {"logsServerReplies", [](ProtocolRules& r, bool v) { r.logsServerReplies = v; },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         // The folder is refused in both runs. The rule decides only whether the log gets the line
         // that carries the server's reply.
         s.On("MKD", ScriptedFtpServer::Reply(550, "Create directory operation failed."));
         h.Post(Command(ftpMakeDir, "new"));
       },
       [](const RunRecord& r) {
         return r.Has("log:" +
                      En(msg::CommandError, {std::string("550 Create directory operation failed.")}));
       },
       [](const RunRecord& r) {
         return !r.HasPrefixEvent("log:" + En(msg::CommandError, {std::string("")}));
       }},
      {"listFailedMessage",
       [](ProtocolRules& r, bool v) { r.listFailedMessage = v ? msg::ListError : msg::ListFailed; },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         // Both listing commands are refused, so the listing fails whichever of the two the client
         // chooses.
         s.On("LIST", ScriptedFtpServer::Reply(550, "Permission denied."));
         s.On("MLSD", ScriptedFtpServer::Reply(550, "Permission denied."));
         h.Post(Command(ftpList));
       },
       [](const RunRecord& r) { return r.HasPrefixEvent("log:" + En(msg::ListError, {std::string("")})); },
       [](const RunRecord& r) { return r.HasPrefixEvent("log:" + En(msg::ListFailed, {std::string("")})); }},
      {"failedListingClearsList", [](ProtocolRules& r, bool v) { r.failedListingClearsList = v; },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         s.On("LIST", ScriptedFtpServer::Reply(550, "Permission denied."));
         h.Post(Command(ftpList));
       },
       [](const RunRecord& r) { return r.Has("list:none"); },
       [](const RunRecord& r) { return !r.Has("list:none"); }},
      {"checksDeleteOverSession", [](ProtocolRules& r, bool v) { r.checksDeleteOverSession = v; },
       [](ScriptedFtpServer& s, const fs::path&, WorkerHarness& h) {
         s.LimitLoginsPerUser(1);  // no listing connection: only the session can tell
         s.On("DELE", ScriptedFtpServer::Reply(250, "Delete operation successful."));  // but keeps it
         // The server answers 250 but x.txt stays in the listing Execute gave it. With the rule
         // the session lists the folder, finds the file and reports a failed delete; without it
         // the 250 is taken at its word.
         h.Post(Command(ftpDelete, "x.txt"));
       },
       [](const RunRecord& r) {
         return r.HasPrefixEvent("log:" + En(msg::DeleteFailed, {std::string("x.txt"), std::string("")}));
       },
       [](const RunRecord& r) { return r.Has("log:" + En(msg::DeletedItem, {std::string("x.txt")})); }},
      {"resumes", [](ProtocolRules& r, bool v) { r.resumes = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         s.SetFile("/x.txt", "0123456789");
         // Five of the ten bytes are already there, so a resumed download asks for "REST 5" and
         // adds "56789". The finished file is the same in both runs, which is why the command is
         // checked as well as the content.
         std::ofstream(local / "x.txt", std::ios::binary) << "01234";
         auto cmd = DownloadOf(local, {"x.txt"});
         cmd->Resume = true;
         h.Post(std::move(cmd));
       },
       [](const RunRecord& r) { return r.Sent("REST 5") && r.localFiles.at("x.txt") == "0123456789"; },
       [](const RunRecord& r) { return !r.SentPrefix("REST") && r.localFiles.at("x.txt") == "0123456789"; }},
      {"failedFileEndsCommand", [](ProtocolRules& r, bool v) { r.failedFileEndsCommand = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         // The server has no b.txt, so the middle one of three downloads fails. Whether c.txt is
         // still fetched shows if the failure ended the command or only that file.
         s.SetFile("/a.txt", "a");
         s.SetFile("/c.txt", "c");
         h.Post(DownloadOf(local, {"a.txt", "b.txt", "c.txt"}));
       },
       [](const RunRecord& r) { return !r.Sent("RETR c.txt") && r.localFiles.count("c.txt") == 0; },
       [](const RunRecord& r) { return r.Sent("RETR c.txt") && r.localFiles.at("c.txt") == "c"; }},
      {"logsEachFile", [](ProtocolRules& r, bool v) { r.logsEachFile = v; },
       [](ScriptedFtpServer&, const fs::path& local, WorkerHarness& h) {
         std::ofstream(local / "up.txt", std::ios::binary) << "up";
         auto cmd = Command(ftpUpload, "/");
         cmd->LocalPath = (local / "up.txt").string();
         h.Post(std::move(cmd));
       },
       [](const RunRecord& r) {
         return r.Has("log:" + En(msg::UploadCompleteFile, {std::string("/up.txt")}));
       },
       [](const RunRecord& r) {
         // STOR is checked too, so that the missing log line can't be explained by an upload that
         // never happened.
         return r.Sent("STOR /up.txt") &&
                !r.HasPrefixEvent("log:" + En(msg::UploadCompleteFile, {std::string("")}));
       }},
      {"numberedFileStatus", [](ProtocolRules& r, bool v) { r.numberedFileStatus = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         // Two files, so that the number and the total have something to show: the second status
         // must read as file 2 of 2.
         s.SetFile("/a.txt", "a");
         s.SetFile("/b.txt", "b");
         h.Post(DownloadOf(local, {"a.txt", "b.txt"}));
       },
       [](const RunRecord& r) {
         return r.Has("status:" + En(msg::DownloadingNOfM, {int64_t{2}, int64_t{2}, std::string("b.txt")}));
       },
       [](const RunRecord& r) {
         return r.Has("status:" + En(msg::StatusDownloadingFile, {std::string("b.txt")}));
       }},
      {"checksDownloadedSize", [](ProtocolRules& r, bool v) { r.checksDownloadedSize = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         s.SetFile("/a.txt", "abc");
         // The size given is the true length of "abc", so the file is good in both runs. The rule
         // shows in the SIZE request, which is sent even though the size was already given.
         h.Post(DownloadOf(local, {"a.txt"}, {3}));
       },
       [](const RunRecord& r) { return r.Sent("SIZE a.txt") && r.localFiles.at("a.txt") == "abc"; },
       [](const RunRecord& r) { return !r.SentPrefix("SIZE") && r.localFiles.at("a.txt") == "abc"; }},
      {"singleItemEndsSilently", [](ProtocolRules& r, bool v) { r.singleItemEndsSilently = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         s.SetFile("/a.txt", "abc");
         // A single item goes in RemotePath, with LocalPath naming the file itself. DownloadOf
         // would fill the list of paths instead, with LocalPath as the folder.
         auto cmd = Command(ftpDownload, "a.txt");
         cmd->LocalPath = (local / "a.txt").string();
         h.Post(std::move(cmd));
       },
       [](const RunRecord& r) { return !r.Has("status:" + En(msg::StatusDownloadComplete)); },
       [](const RunRecord& r) { return r.Has("status:" + En(msg::StatusDownloadComplete)); }},
      {"resolvesLinksInWalks", [](ProtocolRules& r, bool v) { r.resolvesLinksInWalks = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         s.SetList("/d", "lrwxrwxrwx 1 0 0 5 Jan 01 10:00 link -> x.txt\r\n");
         // The link can be fetched like a file, so without the rule the walk has something to
         // retrieve under the link's own name, not under that of its target.
         s.SetFile("/d/link", "linked");
         auto cmd = Command(ftpDownload);
         cmd->LocalPath = local.string();
         cmd->Folders = {"d"};
         h.Post(std::move(cmd));
       },
       // FTP cannot tell what a link is: asked to, the walk leaves it.
       [](const RunRecord& r) {
         return !r.Sent("RETR /d/link") && r.HasPrefixEvent("log:Skipped remote entry \"link\"");
       },
       [](const RunRecord& r) { return r.Sent("RETR /d/link"); }},
      {"walkDiagnostics", [](ProtocolRules& r, bool v) { r.walkDiagnostics = v; },
       [](ScriptedFtpServer& s, const fs::path& local, WorkerHarness& h) {
         // The folder exists but cannot be listed, so the walk fails while reading /d. That is the
         // moment at which the diagnostic line is written or left out.
         s.AddFolder("/d");
         s.On("LIST", ScriptedFtpServer::Reply(550, "Permission denied."));
         auto cmd = Command(ftpDownload);
         cmd->LocalPath = local.string();
         cmd->Folders = {"d"};
         h.Post(std::move(cmd));
       },
       [](const RunRecord& r) { return r.HasPrefixEvent("log:SFTP ReadDirectory [/d]"); },
       [](const RunRecord& r) { return !r.HasPrefixEvent("log:SFTP"); }},
      {"logsDisconnect", [](ProtocolRules& r, bool v) { r.logsDisconnect = v; },
       [](ScriptedFtpServer&, const fs::path&, WorkerHarness& h) {
         h.Settle();  // connected first: a disconnect posted meanwhile ends the connect
         h.Post(Command(ftpDisconnect));
       },
       [](const RunRecord& r) { return r.Has("log:" + En(msg::Disconnected)); },
       [](const RunRecord& r) {
         // The status must still say disconnected, which proves that the disconnect took place and
         // only its log line is gone.
         return !r.Has("log:" + En(msg::Disconnected)) && r.Has("status:" + En(msg::Disconnected));
       }},
      {"abortsTransfers", [](ProtocolRules& r, bool v) { r.abortsTransfers = v; },
       [](ScriptedFtpServer&, const fs::path&, WorkerHarness& h) { h.Post(Command(ftpCancel)); },
       [](const RunRecord& r) { return r.Sent("ABOR") && r.Has("log:" + En(msg::TransferAborted)); },
       [](const RunRecord& r) { return !r.Sent("ABOR"); }},
  };
  // Expectations here are not fatal, so one broken rule does not hide the result of those after
  // it. The rule's name and the run's dump tell which one it was.
  for (const RuleCase& c : cases) {
    const RunRecord on = Execute(c, true);
    EXPECT_TRUE(c.whenOn(on)) << c.rule << " on:\n" << on.Dump();
    const RunRecord off = Execute(c, false);
    EXPECT_TRUE(c.whenOff(off)) << c.rule << " off:\n" << off.Dump();
  }
}

// ---------------------------------------------------------------- outcomes

TEST(CommandOutcomeTest, EveryCommandEndsWithOneOutcomeSayingHow) {
  ScriptedFtpServer server;
  server.SetList("/", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 x.txt\r\n");
  server.SetFile("/dl.txt", "abc");
  server.SetFile("/gone.txt", "abc");  // not in the listing: deleted, it stays gone
  server.SetFile("/slow.bin", std::string(4000, 's'));
  // Refuses only names that contain "refused" and leaves the others to the server's normal
  // handling, so one session can show a folder being created and one being turned down.
  server.On("MKD", [](ScriptedFtpServer::Session& s, const std::string& arg) {
    if (arg.find("refused") != std::string::npos) return s.Reply(550, "Create directory operation failed.");
    s.RunDefault("MKD", arg);
  });
  // Only slow.bin is held back, its 4000 bytes trickled out with pauses of 5 ms. Sent at once, it
  // could be complete before the test gets to stop it.
  server.On("RETR", [](ScriptedFtpServer::Session& s, const std::string& arg) {
    if (arg != "slow.bin") return s.RunDefault("RETR", arg);
    s.Reply(150, "Opening BINARY mode data connection.");
    s.TrickleData(std::string(4000, 's'), std::chrono::milliseconds(5));
    s.Reply(226, "Transfer complete.");
  });
  TempFolder local;
  std::ofstream(local.Path() / "up.txt", std::ios::binary) << "up";
  WorkerHarness h;
  // A reference into the harness's record, not a copy: it grows as commands end, so size() and
  // back() below see the newest outcome.
  const std::vector<TCommandOutcome>& outcomes = h.record().outcomes;

  struct Step {
    // Makes the command when its turn comes. Posting takes the command away, and an initializer
    // list can only copy its elements, so a unique_ptr could not be stored here directly.
    std::function<std::unique_ptr<TFTPCommand>()> command;
    TFTPCmdType kind;
    TCommandResult result;
    int done, failed;
    // Expected for downloads even when the file was missing on the server, and not for uploads or
    // the other commands.
    bool localChanged;
  };
  auto download = [&](std::string name) {
    // The name is captured by value because the parameter is gone when the step runs; the folder
    // outlives the steps and can be taken by reference.
    return [&, name] {
      auto cmd = DownloadOf(local.Path(), {name});
      return cmd;
    };
  };
  auto upload = [&](std::string file) {
    return [&, file] {
      auto cmd = Command(ftpUpload);
      cmd->LocalPaths = {(local.Path() / file).string()};
      cmd->RemotePaths = {"/"};
      return cmd;
    };
  };
  const TCommandResult kDone = TCommandResult::Done, kFailed = TCommandResult::Failed;
  // The steps share one session and one server, so their order matters: the second delete of
  // gone.txt fails because the first one worked, and the last connect restores the session the
  // stopped download needs.
  const std::vector<Step> steps = {
      {[&] { return ConnectTo(server.port(), "pw"); }, ftpConnect, kDone, 0, 0, false},
      {[] { return Command(ftpList); }, ftpList, kDone, 0, 0, false},
      {[] { return Command(ftpChangeDir, "/"); }, ftpChangeDir, kDone, 0, 0, false},
      {[] { return Command(ftpMakeDir, "new"); }, ftpMakeDir, kDone, 1, 0, false},
      {[] { return Command(ftpMakeDir, "refused"); }, ftpMakeDir, kFailed, 0, 1, false},
      {[] { return Command(ftpDelete, "gone.txt"); }, ftpDelete, kDone, 1, 0, false},
      {[] { return Command(ftpDelete, "gone.txt"); }, ftpDelete, kFailed, 0, 1, false},
      {download("dl.txt"), ftpDownload, kDone, 1, 0, true},
      {download("missing.txt"), ftpDownload, kFailed, 0, 1, true},
      {upload("up.txt"), ftpUpload, kDone, 1, 0, false},
      {upload("absent.txt"), ftpUpload, kFailed, 0, 1, false},
      {[] { return Command(ftpCancel); }, ftpCancel, kDone, 0, 0, false},
      {[] { return Command(ftpDisconnect); }, ftpDisconnect, kDone, 0, 0, false},
      {[&] { return ConnectTo(server.port(), "pw"); }, ftpConnect, kDone, 0, 0, false},
  };
  for (const Step& step : steps) {
    const size_t before = outcomes.size();
    h.Post(step.command());
    ASSERT_TRUE(h.Settle());
    // Exactly one more, neither none nor two. It is fatal because back() below would otherwise
    // read the outcome of some other command.
    ASSERT_EQ(outcomes.size(), before + 1) << Describe(outcomes) << h.record().Dump();
    const TCommandOutcome& o = outcomes.back();
    EXPECT_EQ(o.Kind, step.kind);
    EXPECT_EQ(o.Result, step.result) << "kind " << step.kind << ": " << Describe(outcomes);
    EXPECT_EQ(o.ItemsDone, step.done) << "kind " << step.kind;
    EXPECT_EQ(o.ItemsFailed, step.failed) << "kind " << step.kind;
    EXPECT_EQ(o.LocalChanged, step.localChanged) << "kind " << step.kind;
  }
  const std::string port = std::to_string(server.port());

  // A stopped download, and a stopped upload: the outcome says so, after
  // the transfer's own end.
  const int begun = h.record().Count("begin");
  h.Post(DownloadOf(local.Path(), {"slow.bin"}));
  // Earlier steps have already left "begin" events, so the wait is for one more than before. Only
  // then is the transfer known to be running; a stop requested sooner would not test stopping it
  // midway.
  ASSERT_TRUE(h.RunUntil([&] { return h.record().Count("begin") > begun; }));
  h.worker().SetCancelRequested(true);
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(outcomes.back().Kind, ftpDownload);
  EXPECT_EQ(outcomes.back().Result, TCommandResult::Stopped) << h.record().Dump();
  // For each outcome the record keeps how many events had arrived by then. If that equals the
  // number of events now, none came after the outcome.
  EXPECT_EQ(h.record().eventsAtOutcome.back(), h.record().events.size())
      << "the outcome follows the eight events";
  EXPECT_TRUE(h.record().Has("end"));

  // A failed connect.
  h.Post(ConnectTo(1));
  // Nothing is expected to listen on port 1 of this machine, so the connection itself fails,
  // before any login.
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(outcomes.back().Kind, ftpConnect);
  EXPECT_EQ(outcomes.back().Result, TCommandResult::Failed);
}

// ---------------------------------------------------------------- lookups

// A session that serves one folder of many files and counts what it is
// asked.
class CountingSession final : public RemoteSession {
 public:
  // File number i is called "f" plus i and has 100 + i bytes, so no two sizes are alike and a size
  // taken from the wrong entry would show in the downloaded file.
  explicit CountingSession(int files) {
    for (int i = 0; i < files; ++i) entries_.push_back({"f" + std::to_string(i), false, false, 100 + i});
  }
  // The counters are atomic because the session is called by the worker while the test reads them
  // from outside.
  std::atomic<int> listings{0};
  std::atomic<int> sizes{0};
  std::atomic<int> downloads{0};

  void Open() override {}
  bool Active() const override { return true; }
  void Disconnect() override {}
  void Close() noexcept override {}
  void KeepAlive() override {}
  std::string CurrentDir() override { return "/"; }
  void ChangeDir(const std::string&) override {}
  std::vector<RemoteEntry> List(const std::string&) override {
    ++listings;
    return entries_;
  }
  void MakeDir(const std::string&) override {}
  void RemoveDir(const std::string&) override {}
  void Delete(const std::string&) override {}
  void Rename(const std::string&, const std::string&) override {}
  void SetPermissions(const std::string&, int) override {}
  int64_t Size(const std::string& path) override {
    ++sizes;
    return SizeOf(path);
  }
  void Upload(DataSource&, const std::string&, int64_t, int64_t, TransferObserver&) override {}
  // Takes the length from SizeOf and not from Size, so that serving a file does not count as a
  // size request. The path must name one of the session's files: the -1 for an unknown one would
  // become an enormous length.
  void Download(const std::string& path, DataSink& sink, int64_t, TransferObserver& observer) override {
    ++downloads;
    sink.Begin();
    const std::string data(static_cast<size_t>(SizeOf(path)), 'd');
    sink.Write(data.data(), data.size());
    observer.Progress(0, static_cast<int64_t>(data.size()));
  }
  void Abort() override {}

 private:
  // Looks up the last part of the path only. Without a slash rfind gives npos, and adding one
  // wraps it to 0, so "f100" and "/f100" find the same entry.
  int64_t SizeOf(const std::string& path) const {
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& e : entries_) {
      if (e.name == name) return e.size;
    }
    return -1;
  }
  std::vector<RemoteEntry> entries_;
};

// Run with and without sizes on the command, over a session that counts requests. A lookup per
// file that lists the folder would go unnoticed in a small folder but is costly in one with
// thousands of files.
TEST(DownloadLookupTest, FilesPickedFromAListingAreNotLookedUpAgain) {
  for (const bool sizesGiven : {true, false}) {
    TempFolder local;
    // The worker's side owns the session; this only watches it. It is set when the connect command
    // runs, so it means something only after Settle.
    CountingSession* session = nullptr;
    WorkerHarness h({}, [&](WorkerCore& core) {
      core.hooks.newSession = [&](const commands::Connect&) {
        auto made = std::make_unique<CountingSession>(5000);
        session = made.get();
        return made;
      };
    });
    // The port is never contacted, since the hook above supplies the session.
    auto connect = ConnectTo(22);
    connect->Protocol = 1;  // the rules of SFTP, whose size lookups listed the folder
    h.Post(std::move(connect));
    auto cmd = DownloadOf(local.Path(), {});
    // Every hundredth file from f0 to f4900, which makes 50. The sizes are worked out as the
    // session does it, 100 + i, and added in step with the names.
    for (int i = 0; i < 5000; i += 100) {
      cmd->RemotePaths.push_back("f" + std::to_string(i));
      if (sizesGiven) cmd->RemoteSizes.push_back(100 + i);
    }
    h.Post(std::move(cmd));
    ASSERT_TRUE(h.Settle());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->downloads.load(), 50) << h.record().Dump();
    EXPECT_EQ(session->listings.load(), 0) << "no listing per file";
    // With sizes on the command no request is needed. Without them exactly one SIZE per file is
    // expected, so 50, and still no listing.
    EXPECT_EQ(session->sizes.load(), sizesGiven ? 0 : 50) << "one size request per file at most";
    // f4900 has 100 + 4900 = 5000 bytes.
    EXPECT_EQ(fs::file_size(local.Path() / "f4900"), 5000u);
    EXPECT_TRUE(h.record().Has("status:" + En(msg::StatusDownloadComplete)));
  }
}

}  // namespace
}  // namespace wendmark
