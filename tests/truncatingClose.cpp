// Preloaded into psnr by a fault test: just before the file named by PSNR_TRUNCATE_ON_CLOSE is
// closed, it is cut to length 0, as another process could do while psnr holds a mapping of it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int fclose(std::FILE* stream) {
  using Fclose = int (*)(std::FILE*);
  const auto realFclose = reinterpret_cast<Fclose>(dlsym(RTLD_NEXT, "fclose"));
  const char* victim = std::getenv("PSNR_TRUNCATE_ON_CLOSE");
  struct stat closing {};
  struct stat named {};
  if (victim != nullptr && fstat(fileno(stream), &closing) == 0 && stat(victim, &named) == 0 &&
      closing.st_dev == named.st_dev && closing.st_ino == named.st_ino) {
    (void)!truncate(victim, 0);
  }
  return realFclose(stream);
}
