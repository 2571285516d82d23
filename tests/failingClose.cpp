// Preloaded into psnr by a fault test: every fclose closes the stream but reports failure, as
// a close on a failing disk or network file system would.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

extern "C" int fclose(std::FILE* stream) {
  using Fclose = int (*)(std::FILE*);
  const auto realFclose = reinterpret_cast<Fclose>(dlsym(RTLD_NEXT, "fclose"));
  realFclose(stream);
  errno = EIO;
  return EOF;
}
