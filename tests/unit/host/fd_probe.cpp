// Writes the numbers of its open file descriptors to standard error and exits
// 1, so the runner's error text shows what a child inherits.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  const int own = ::dirfd(dir);
  std::string fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    fds += std::to_string(fd) + " ";
  }
  ::closedir(dir);
  std::fputs(fds.c_str(), stderr);
  return 1;
}
