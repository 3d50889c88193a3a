// A program that tells how it was started: it writes its user id, its
// working folder and its arguments (each ended by a NUL byte) to the file
// named by WENDMARK_PROBE_OUT, whole or not at all, and exits with the code
// in WENDMARK_PROBE_EXIT (0 when unset).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("WENDMARK_PROBE_OUT");
  if (out && *out) {
    std::string text = std::to_string(::getuid()) + "\n";
    char cwd[4096];
    text += (::getcwd(cwd, sizeof cwd) ? cwd : "?");
    text += "\n";
    for (int i = 1; i < argc; ++i) {
      text += argv[i];
      text += '\0';
    }
    const std::string temp = std::string(out) + ".part";
    if (FILE* f = std::fopen(temp.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      if (std::fclose(f) == 0) std::rename(temp.c_str(), out);
    }
  }
  const char* code = std::getenv("WENDMARK_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
