#include "settings/current_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "settings/cancellation.h"
#include "settings/settings_c.h"

extern "C" const char* c_caller_lookup(const char* name);
extern "C" int c_caller_null_name_gives_null(void);

namespace parvelin::settings {
namespace {

SettingsOverlay overlay_with(std::string name, std::string value) {
  SettingsOverlay overlay;
  overlay.insert(std::move(name), value);
  return overlay;
}

TEST(CurrentSettings, ThreadWithoutInstalledOverlayReadsNothing) {
  EXPECT_EQ(current_settings(), nullptr);
  EXPECT_EQ(settings_get("DORV_CACHE_MB"), std::nullopt);
  EXPECT_EQ(settings_get_c("DORV_CACHE_MB"), nullptr);
}

TEST(CurrentSettings, NestedInstallersRestoreTheOuterOverlay) {
  SettingsOverlay a = overlay_with("DORV_X", "a");
  SettingsOverlay b = overlay_with("DORV_X", "b");
  {
    ScopedSettings install_a(&a);
    EXPECT_EQ(settings_get("DORV_X"), "a");
    {
      ScopedSettings install_b(&b);
      EXPECT_EQ(settings_get("DORV_X"), "b");
    }
    EXPECT_EQ(settings_get("DORV_X"), "a");
    EXPECT_EQ(current_settings(), &a);
  }
  EXPECT_EQ(current_settings(), nullptr);
}

TEST(CurrentSettings, InstallerRestoresWhenTheScopeThrows) {
  SettingsOverlay a = overlay_with("DORV_X", "a");
  SettingsOverlay b = overlay_with("DORV_X", "b");
  ScopedSettings install_a(&a);
  EXPECT_THROW(
      {
        ScopedSettings install_b(&b);
        throw std::runtime_error("driver failed");
      },
      std::runtime_error);
  EXPECT_EQ(settings_get("DORV_X"), "a");
}

TEST(CurrentSettings, InstalledOverlayDoesNotLeakToOtherThreads) {
  SettingsOverlay a = overlay_with("DORV_X", "a");
  ScopedSettings install_a(&a);
  std::optional<std::string> seen_by_other = "unset";
  const char* seen_c_by_other = "unset";
  std::thread other([&] {
    seen_by_other = settings_get("DORV_X");
    seen_c_by_other = settings_get_c("DORV_X");
  });
  other.join();
  EXPECT_EQ(seen_by_other, std::nullopt);
  EXPECT_EQ(seen_c_by_other, nullptr);
  EXPECT_EQ(settings_get("DORV_X"), "a");
}

TEST(CurrentSettings, LookupsGiveRawValuesAndRefuseBadNamesOrNonUtf8) {
  SettingsOverlay overlay;
  overlay.insert("DORV_SPACED", "  12 ");
  overlay.insert("DORV_LATIN1", "caf\xe9");
  ScopedSettings install(&overlay);

  EXPECT_EQ(settings_get("DORV_SPACED"), "  12 ");  // never trimmed
  EXPECT_EQ(settings_get("DORV_ABSENT"), std::nullopt);
  EXPECT_EQ(settings_get("DORV_LATIN1"), std::nullopt);

  // The C form hands out the stored bytes themselves, whatever their encoding.
  EXPECT_EQ(c_caller_lookup("DORV_SPACED"), overlay.find_c("DORV_SPACED"));
  EXPECT_STREQ(c_caller_lookup("DORV_LATIN1"), "caf\xe9");
  EXPECT_EQ(c_caller_lookup("DORV_ABSENT"), nullptr);
  EXPECT_EQ(c_caller_lookup("DORV_\xff"), nullptr);
  EXPECT_TRUE(c_caller_null_name_gives_null());
}

TEST(Cancellation, EitherFlagCancels) {
  struct Case {
    uint8_t a, b;
    bool cancelled;
  };
  for (Case c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, 1, true}, Case{1, 1, true}}) {
    EXPECT_EQ(is_cancelled(&c.a, &c.b), c.cancelled) << int(c.a) << "," << int(c.b);
  }
  uint8_t set = 1;
  EXPECT_FALSE(is_cancelled(nullptr, nullptr));
  EXPECT_TRUE(is_cancelled(nullptr, &set));
}

}  // namespace
}  // namespace parvelin::settings
