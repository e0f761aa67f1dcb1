// What the window sets up before its toolkit starts: a session bus address
// only where no bus exists or can be started, and drawing without GL
// compositing only where every rendering device is a software one.
#include "shell/gtk/platform_setup.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvanest::shell::gtk {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals. The old value is copied, because setenv may invalidate what getenv returned. A value
  // of nullopt removes the variable, while an empty string leaves it set but empty.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left empty. Locals are destroyed in
  // reverse order, so nested objects for the same name unwind correctly.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanest-platform-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Walks through all eight combinations of the three facts. Any single one, such as bits 4 for a
// launcher alone, is enough to leave the address unset.
TEST(SessionBusAddress, OnlyWhenNoBusExistsAndNoneCanBeStarted) {
  for (int bits = 0; bits < 8; ++bits) {
    SessionBusFacts facts;
    facts.address_set = bits & 1;
    facts.user_bus_exists = bits & 2;
    facts.launcher_found = bits & 4;
    EXPECT_EQ(unreachable_session_bus_address(facts).has_value(), bits == 0) << "facts " << bits;
  }
}

// The address must point below something that is not a directory. Then connect fails at once with
// ENOTDIR, and no socket can come to exist there later.
TEST(SessionBusAddress, FailsAtOnceWhenConnectedTo) {
  const auto address = unreachable_session_bus_address({});
  ASSERT_TRUE(address);
  const std::string prefix = "unix:path=";
  ASSERT_EQ(address->rfind(prefix, 0), 0u) << *address;
  const std::string path = address->substr(prefix.size());
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The structure starts zeroed and the path is strictly shorter than the field, so the copied
  // path stays null-terminated.
  ASSERT_LT(path.size(), sizeof where.sun_path);
  path.copy(where.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, ENOTDIR);
}

TEST(SessionBusFacts, ReadFromTheEnvironmentAndFiles) {
  TempDir runtime;
  TempDir bin;
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv path("PATH", bin.path().string());
  // The launcher counts as found in /usr/bin even when PATH doesn't list that folder, so the
  // expected value depends on the machine running the test.
  const bool installed_launcher = ::access("/usr/bin/dbus-launch", X_OK) == 0;

  SessionBusFacts facts = read_session_bus_facts();
  EXPECT_FALSE(facts.address_set);
  EXPECT_FALSE(facts.user_bus_exists);
  EXPECT_EQ(facts.launcher_found, installed_launcher);

  // An ordinary file named "bus" is enough: the facts record that the path exists, not that a bus
  // answers there.
  std::ofstream(runtime.path() / "bus").put('\n');
  const auto launcher = bin.path() / "dbus-launch";
  std::ofstream(launcher) << "#!/bin/sh\n";
  ::chmod(launcher.c_str(), 0700);
  {
    // Lives only for the read below; at the end of the block the variable is absent again, as
    // no_address left it.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/run/user/1000/bus"));
    facts = read_session_bus_facts();
  }
  EXPECT_TRUE(facts.address_set);
  EXPECT_TRUE(facts.user_bus_exists);
  EXPECT_TRUE(facts.launcher_found);
}

// Each string is one device's list of extension names, separated by spaces. One device without the
// software name is enough to answer false, wherever it stands in the list.
TEST(SoftwareRendering, EveryListedDeviceMustBeSoftware) {
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  const std::string nvidia = "EGL_NV_device_cuda EGL_EXT_device_drm";
  const struct {
    std::vector<std::string> devices;
    bool software_only;
  } cases[] = {
      {{}, false},  // nothing listed: nothing is known, WebKit decides
      {{software}, true},
      {{"EGL_MESA_device_software"}, true},
      {{software, software}, true},
      {{gpu, software}, false},  // Mesa lists its software device beside a GPU
      {{software, gpu}, false},
      {{nvidia}, false},
      {{""}, false},
      {{"EGL_MESA_device_software_extra EGL_EXT_device_drm"}, false},  // whole names only
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& d : c.devices) label += "[" + d + "]";
    EXPECT_EQ(only_software_rendering(c.devices), c.software_only) << label;
  }
}

TEST(SoftwareRendering, WebKitsOwnSwitchForCompositingWins) {
  // With this variable set the answer is false whatever devices the machine has, so the test needs
  // no particular hardware.
  ScopedEnv force("WEBKIT_FORCE_COMPOSITING_MODE", std::string("1"));
  EXPECT_FALSE(draw_without_compositing());
}

TEST(SoftwareRendering, TheUsersOwnSettingsWin) {
  ScopedEnv given("KORVANEST_TEST_GIVEN", std::string("the user's"));
  // Recording the variable as absent makes the destructor remove what apply_environment sets, so
  // nothing leaks into later tests.
  ScopedEnv missing("KORVANEST_TEST_MISSING", std::nullopt);
  ScopedEnv empty("KORVANEST_TEST_EMPTY", std::string());
  apply_environment({{"KORVANEST_TEST_GIVEN", "ours"}, {"KORVANEST_TEST_MISSING", "ours"}, {"KORVANEST_TEST_EMPTY", "ours"}});
  EXPECT_STREQ(std::getenv("KORVANEST_TEST_GIVEN"), "the user's");
  EXPECT_STREQ(std::getenv("KORVANEST_TEST_MISSING"), "ours");
  EXPECT_STREQ(std::getenv("KORVANEST_TEST_EMPTY"), "");  // set, even if empty
}

}  // namespace
}  // namespace korvanest::shell::gtk
