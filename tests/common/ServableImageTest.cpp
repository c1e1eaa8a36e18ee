// The images the web console offers: only regular files of its folder that
// hold a FAT volume whose geometry the floppy server can serve, looked at
// as they are listed.
#include "common/ServableImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestImage.h"

using testimg::ScratchDir;

TEST(ServableImage, OnlyFatImagesOfAServableGeometryAreListed) {
  ScratchDir dir;
  ScratchDir outside;
  const std::string images = dir / "images";
  ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
  testimg::MakeFat(images + "/floppy.img", "", 1440);
  testimg::MakeFat(images + "/fat16.img", "-F 16", 20480);
  testimg::MakeFat(images + "/big-sectors.img", "-S 4096", 1440);  // FAT, but not 512-byte sectors
  testimg::MakeFat(outside / "elsewhere.img", "", 1440);
  testimg::WriteFile(images + "/README.TXT", "Read me first.\n" + std::string(600, 'x'));
  testimg::WriteFile(images + "/remotevarlo.pid", "4242\n");
  testimg::WriteFile(images + "/empty.img", "");
  testimg::WriteFile(images + "/.hidden.img", testimg::ReadFile(images + "/floppy.img"));
  ASSERT_EQ(mkdir((images + "/folder.img").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside / "elsewhere.img").c_str(), (images + "/link.img").c_str()), 0);
  ASSERT_EQ(symlink("floppy.img", (images + "/inside-link.img").c_str()), 0);

  EXPECT_EQ(common::ListServableImages(images), (std::vector<std::string>{"fat16.img", "floppy.img"}));

  const struct {
    const char* Name;
    bool Servable;
  } cases[] = {{"floppy.img", true},     {"fat16.img", true},       {"big-sectors.img", false},
               {"README.TXT", false},    {"remotevarlo.pid", false}, {"empty.img", false},
               {"folder.img", false},    {"link.img", false},        {"missing.img", false}};
  for (const auto& c : cases)
    EXPECT_EQ(common::IsServableImageFile(images + "/" + c.Name), c.Servable) << c.Name;
  // A link is followed only when asked (the image a user named to serve).
  EXPECT_TRUE(common::IsServableImageFile(images + "/link.img", true));
  EXPECT_TRUE(common::ListServableImages(dir / "no-such-folder").empty());
}

TEST(ServableImage, GeometryTheBiosCanAddress) {
  const struct {
    unsigned Bytes, Sectors, Heads;
    bool Servable;
  } cases[] = {{512, 18, 2, true},  {512, 63, 255, true}, {512, 64, 2, false}, {512, 0, 2, false},
               {512, 18, 0, false}, {512, 18, 256, false}, {1024, 18, 2, false}, {4096, 9, 2, false}};
  for (const auto& c : cases)
    EXPECT_EQ(common::ServableGeometry(c.Bytes, c.Sectors, c.Heads), c.Servable)
        << c.Bytes << " " << c.Sectors << " " << c.Heads;
}
