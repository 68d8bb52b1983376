/*
 * Checks DynamicLibrary against the system C library: the loaded getpid gives the same result as
 * the direct call, an unknown symbol gives nullptr, and a name that does not load or an empty name
 * gives nullptr instead of a handle.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(DynamicLibraryTest, LoadsASystemLibraryAndCallsAnExport) {
  auto library = DynamicLibrary::Load("libc.so.6");
  ASSERT_TRUE(library);
  using GetPid = pid_t (*)();
  auto get_pid = reinterpret_cast<GetPid>(library->Symbol("getpid"));
  ASSERT_NE(get_pid, nullptr);
  EXPECT_EQ(get_pid(), getpid());
  EXPECT_EQ(library->Symbol("DnsFlushResolverCache"), nullptr);
}

TEST(DynamicLibraryTest, MissingLibraryIsEmpty) {
  EXPECT_EQ(DynamicLibrary::Load("dnsapi.dll"), nullptr);
  EXPECT_EQ(DynamicLibrary::Load(""), nullptr) << "an empty name must not hand back the main program";
}

}  // namespace
}  // namespace platform
