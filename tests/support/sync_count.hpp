#pragma once
// Counts every sync of the program, SQLite's included, on its way to the C library. Defines fsync
// and fdatasync: include it in one source file of a program only.
#include <dlfcn.h>

#include <atomic>

namespace kolv::test {

inline std::atomic<long> g_syncs{0};

template <class F>
F next_call(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace kolv::test

extern "C" int fsync(int fd) {
  ++kolv::test::g_syncs;
  static auto next = kolv::test::next_call<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  ++kolv::test::g_syncs;
  static auto next = kolv::test::next_call<int (*)(int)>("fdatasync");
  return next(fd);
}
