/*
 * Remembers one certificate fingerprint per server in a text file and tells whether an offered one
 * matches. Lookup and Remember both build the server's name with ServerKey and take lines apart
 * with Split, so an entry written by one is found by the other. An update reads the lines,
 * rebuilds the whole text in memory and swaps it in through a temporary file.
 */
#include "engine/ftp/certificate_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace wendmark::ftp {
namespace {

namespace fs = std::filesystem;

// Lines as they are, without their line ends; none when there is no file.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // getline strips only the LF; a CR left here would be copied back by Remember.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The server and the fingerprint of a line; false for a comment or a line
// that is not one of ours.
bool Split(const std::string& line, std::string& server, std::string& fingerprint) {
  if (line.empty() || line[0] == '#') return false;
  std::istringstream words(line);
  return static_cast<bool>(words >> server >> fingerprint);
}

}  // namespace

std::string CertificateStore::ServerKey(const std::string& host, int port) {
  std::string name = host;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Brackets keep the address's colons apart from the port's: "::1" with 990 gives "[::1]:990". A
  // name already bracketed stays as it is.
  if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
  return name + ":" + std::to_string(port);
}

CertificateStore::Result CertificateStore::Lookup(const std::string& host, int port,
                                                  const std::string& fingerprint) const {
  const std::string key = ServerKey(host, port);
  Result result;
  for (const std::string& line : ReadLines(file_)) {
    std::string server, known;
    if (!Split(line, server, known) || server != key) continue;
    if (known == fingerprint) return {Check::Match, {}};
    // No return here: a later line for the same server may still match. Without a match, the last
    // such line's fingerprint is reported.
    result = {Check::Mismatch, known};
  }
  return result;
}

void CertificateStore::Remember(const std::string& host, int port, const std::string& fingerprint) {
  const std::string key = ServerKey(host, port);
  std::string text;
  for (const std::string& line : ReadLines(file_)) {
    std::string server, known;
    // Drops every line for this server, duplicates included; comments and lines Split rejects are
    // kept.
    if (Split(line, server, known) && server == key) continue;  // replaced below
    text += line + "\n";
  }
  text += key + " " + fingerprint + "\n";
  // A new file beside the old one, then put in its place: never half written.
  fs::create_directories(file_.parent_path());
  const fs::path temporary = file_.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(error));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
  }
  // Reached only after fsync and close succeeded, so a failed write leaves the old file in place.
  fs::rename(temporary, file_);
}

}  // namespace wendmark::ftp
