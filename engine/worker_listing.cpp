// Listing and moving the current remote folder; creating and deleting
// remote items.
#include <algorithm>
#include <exception>

#include "engine/ftp/ftp_client.h"
#include "engine/remote_path.h"
#include "engine/worker.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

namespace {

// Fixed, untranslated log text of a listing connection that could not be
// used; the session's own connection lists instead.
constexpr std::string_view kListFallbackPrefix = "[list] Indy 连接失败，回退 SecureBridge: ";

constexpr int kListConnectTimeoutMs = 8000;
constexpr int kListReadTimeoutMs = 15000;

// Decodes UTF-8 into code points; false on any invalid, overlong or
// surrogate sequence.
bool DecodeUtf8(std::string_view s, std::vector<uint32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    uint32_t c = b(i);
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
      extra = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (b(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += extra + 1;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

void AddParsedItems(TFTPListing& list, const std::vector<ftp::FtpListEntry>& entries, bool repairNames) {
  list.push_back({"", TFTPFileItem::Parent()});
  list.back().Text = list.back().Item->DisplayText;
  for (const auto& e : entries) {
    auto item = TFTPFileItem::Make(repairNames ? TFTPWorker::RepairUtf8Name(e.name) : e.name, e.isDirectory, e.size);
    std::string text = item->DisplayText;
    list.push_back({std::move(text), std::move(item)});
  }
}

}  // namespace

std::string TFTPWorker::RepairUtf8Name(const std::string& name) {
  std::vector<uint32_t> chars;
  if (name.empty() || !DecodeUtf8(name, chars)) return name;
  bool high = false;
  for (uint32_t c : chars) {
    if (c > 255) return name;
    if (c > 127) high = true;
  }
  if (!high) return name;
  std::string bytes;
  bytes.reserve(chars.size());
  for (uint32_t c : chars) bytes.push_back(static_cast<char>(c & 0xFF));
  std::vector<uint32_t> decoded;
  // Valid UTF-8 re-encodes to the same bytes; anything else stays as it was.
  return DecodeUtf8(bytes, decoded) ? bytes : name;
}

std::string TFTPWorker::ResolveRemotePath(const std::string& name) const {
  return ResolveRemotePathIn(FRemoteDir, name);
}

std::string TFTPWorker::ResolveRemotePathFTP(const std::string& name) const {
  return ResolveRemotePathFTPIn(FRemoteDir, name);
}

void TFTPWorker::ReportRemoteDir() { RaiseDirectory(FRemoteDir); }

void TFTPWorker::CloseListFTP() {
  if (!FListFTP) return;
  try {
    if (FListFTP->Active()) FListFTP->Disconnect();
  } catch (...) {
  }
  FListFTP.reset();
}

bool TFTPWorker::EnsureListFTP() {
  if (!FtpActive() || FScFTP->Tls != ftp::TlsMode::None) return false;
  try {
    if (!FListFTP) {
      FListFTP = NewFtpClient();
      FListFTP->UsePassive = true;
      FListFTP->UseUTF8 = true;
      FListFTP->ConnectTimeoutMs = kListConnectTimeoutMs;
      FListFTP->ReadTimeoutMs = kListReadTimeoutMs;
    }
    if (!FListFTP->Active()) {
      FListFTP->HostName = FScFTP->HostName;
      FListFTP->Port = FScFTP->Port;
      FListFTP->Username = FScFTP->Username;
      FListFTP->Password = FScFTP->Password;
      FListFTP->Connect();
      FListFTP->Login();
    }
    return true;
  } catch (const std::exception& e) {
    std::string text = e.what();
    CloseListFTP();
    Log(TReportText::Literal(std::string(kListFallbackPrefix) + text));
    return false;
  }
}

void TFTPWorker::ListViaListFTP(TFTPListing& list) {
  std::string dir = FScFTP->GetCurrentDir();
  if (dir.empty()) dir.push_back('/');
  FListFTP->ListDirDetails(dir);
  FRemoteDir = dir;
  AddParsedItems(list, FListFTP->DirectoryListing(), false);
}

void TFTPWorker::ListViaScFTP(TFTPListing& list) {
  FScFTP->ListDirDetails();
  FRemoteDir = FScFTP->GetCurrentDir();
  AddParsedItems(list, FScFTP->DirectoryListing(), true);
}

void TFTPWorker::DoList() {
  if (!FtpActive()) {
    RaiseFileList(nullptr);
    return;
  }
  auto list = std::make_unique<TFTPListing>();
  try {
    if (EnsureListFTP()) {
      try {
        ListViaListFTP(*list);
      } catch (const std::exception&) {
        // The listing connection gets no keep-alive, so servers drop it when
        // idle (vsftpd after 300 s). Found dead, it is opened again once.
        if (!FListFTP || FListFTP->Active() || !FtpActive()) throw;
        CloseListFTP();
        list->clear();
        if (EnsureListFTP()) {
          ListViaListFTP(*list);
        } else {
          ListViaScFTP(*list);
        }
      }
    } else {
      ListViaScFTP(*list);
    }
  } catch (const std::exception& e) {
    LogMsg(msg::ListFailed, {std::string(e.what())});
    return;
  }
  RaiseFileList(std::move(list));
}

void TFTPWorker::DoChangeDir(TFTPCommand& cmd) {
  if (!FtpActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }
  try {
    FScFTP->ChangeDir(cmd.RemotePath);
    FRemoteDir = FScFTP->GetCurrentDir();
    LogMsg(msg::Directory, {FRemoteDir});
    ReportRemoteDir();
    DoList();
  } catch (const std::exception& e) {
    LogMsg(msg::ChangeDirError, {std::string(e.what())});
  }
}

// The trimmed name of a create or delete command, or empty when there is
// nothing to do (a blank name is ignored silently, no session is reported).
std::string TFTPWorker::EditTarget(const TFTPCommand& cmd) {
  std::string name = Trim(cmd.RemotePath);
  if (!name.empty() && !FtpActive()) {
    LogMsg(msg::ErrNotConnected);
    return {};
  }
  return name;
}

void TFTPWorker::DoMakeDir(TFTPCommand& cmd) {
  const std::string name = EditTarget(cmd);
  if (name.empty()) return;
  try {
    // A refused MKD is logged by the error rule and must not then be
    // reported as a created folder.
    bool refused = false;
    std::string reply;
    auto saved = FScFTP->OnError;
    FScFTP->OnError = [&](int code, const std::string& message, bool& fail) {
      refused = true;
      reply = message;
      saved(code, message, fail);
    };
    struct Restore {
      ftp::FtpClient& c;
      std::function<void(int, const std::string&, bool&)> cb;
      ~Restore() { c.OnError = std::move(cb); }
    } restore{*FScFTP, saved};
    FScFTP->MakeDir(ResolveRemotePathFTP(name));
    if (refused) {
      LogMsg(msg::CreateFolderFailed, {name, reply});
      return;
    }
    LogMsg(msg::CreatedFolder, {name});
  } catch (const std::exception& e) {
    LogMsg(msg::CreateFolderFailed, {name, std::string(e.what())});
    return;
  }
  DoList();
}

void TFTPWorker::DoDelete(TFTPCommand& cmd) {
  const std::string name = EditTarget(cmd);
  if (name.empty()) return;
  try {
    const std::string path = ResolveRemotePathFTP(name);
    if (cmd.IsDirectory) {
      FScFTP->RemoveDir(path);
    } else {
      FScFTP->Delete(path);
    }
    // Whether it is really gone can only be told over the listing
    // connection (plain FTP).
    if (EnsureListFTP()) {
      FListFTP->ListDirDetails(ResolveRemotePathFTP(FRemoteDir));
      for (const auto& e : FListFTP->DirectoryListing()) {
        if (EqualsIgnoringAsciiCase(e.name, name)) {
          throw std::runtime_error("server reported success but the item still exists");
        }
      }
    }
    LogMsg(msg::DeletedItem, {name});
  } catch (const std::exception& e) {
    LogMsg(msg::DeleteFailed, {name, std::string(e.what())});
    return;
  }
  DoList();
}

}  // namespace wendmark
