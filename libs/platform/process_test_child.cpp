// Helper program for the process tests.
//   report <file> [args...]  writes its arguments and its open descriptors
//                            (with what each points at) to <file>, then exits
//   sleep                    waits until it is killed
//   exit <code>              exits at once with <code>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "report") == 0) {
    std::string out;
    for (int i = 0; i < argc; ++i) out += std::string("arg:") + argv[i] + "\n";
    DIR* d = ::opendir("/proc/self/fd");
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[512] = {0};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      ::readlink(link.c_str(), target, sizeof target - 1);
      out += std::string("fd:") + e->d_name + " " + target + "\n";
    }
    ::closedir(d);
    std::FILE* f = std::fopen(argv[2], "w");
    if (!f) return 3;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) {
    for (;;) ::pause();
  }
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  return 2;
}
