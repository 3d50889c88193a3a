#include "platform/executables.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "platform/unique_fd.h"

namespace wendmark::platform {
namespace {

// e_ident, e_type and e_machine: the same offsets in 32- and 64-bit headers.
constexpr size_t kTypeAt = EI_NIDENT;
constexpr size_t kMachineAt = EI_NIDENT + 2;
constexpr size_t kHeadBytes = EI_NIDENT + 4;
using Head = std::array<unsigned char, kHeadBytes>;

// The first kHeadBytes of the file; nullopt when it is shorter (`got` says
// how many bytes there were) or cannot be read (`error` is set).
std::optional<Head> ReadHead(int fd, size_t& got, int& error) {
  Head head{};
  got = 0;
  error = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < head.size()) return std::nullopt;
  return head;
}

const std::optional<Head>& OwnHead() {
  static const std::optional<Head> head = [] {
    UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    size_t got = 0;
    int error = 0;
    return self ? ReadHead(self.Get(), got, error) : std::nullopt;
  }();
  return head;
}

bool IsElf(const Head& head) {
  return head[EI_MAG0] == ELFMAG0 && head[EI_MAG1] == ELFMAG1 && head[EI_MAG2] == ELFMAG2 &&
         head[EI_MAG3] == ELFMAG3 && head[EI_VERSION] == EV_CURRENT;
}

}  // namespace

std::string NativeProgramProblem(int fd) {
  size_t got = 0;
  int error = 0;
  const std::optional<Head> head = ReadHead(fd, got, error);
  if (error != 0) return "cannot be read (error " + std::to_string(error) + ")";
  if (got == 0) return "is empty";
  if (!head || !IsElf(*head)) return "is not a program (it has no ELF header)";
  const std::optional<Head>& own = OwnHead();
  if (!own || !IsElf(*own)) return "cannot be checked: this program's own header cannot be read";
  if ((*head)[EI_CLASS] != (*own)[EI_CLASS] || (*head)[EI_DATA] != (*own)[EI_DATA] ||
      (*head)[kMachineAt] != (*own)[kMachineAt] || (*head)[kMachineAt + 1] != (*own)[kMachineAt + 1]) {
    return "is a program for another kind of computer";
  }
  // In the file's byte order, which is now known to be this program's.
  const unsigned lowAt = (*head)[EI_DATA] == ELFDATA2LSB ? kTypeAt : kTypeAt + 1;
  const unsigned highAt = lowAt == kTypeAt ? kTypeAt + 1 : kTypeAt;
  const unsigned type = (*head)[lowAt] | ((*head)[highAt] << 8u);
  if (type != ET_EXEC && type != ET_DYN) return "is not a program but an ELF file of another type";
  return {};
}

}  // namespace wendmark::platform
