// Custom icons on GTK: the progress ring starts at the top and grows
// clockwise over the file type's icon, the two folder pictures differ, a
// peer's extension never reaches a picture's file name, and where the
// session keeps file metadata a folder's icon is set, read back and removed.
#include "gtk/GtkFileIcons.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

struct Pixel {
  double r, g, b, a;
};

// The pixel at an angle (degrees, clockwise from the top) on the ring.
Pixel ring_pixel(cairo_surface_t* surface, double degrees) {
  const double s = GtkFileIcons::kSize, ring = s / 5.6888889;
  const double rad = degrees * M_PI / 180;
  const int x = static_cast<int>(std::lround(s / 2 + ring * std::sin(rad)));
  const int y = static_cast<int>(std::lround(s / 2 - ring * std::cos(rad)));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
  const double a = ((v >> 24) & 0xff) / 255.0;
  auto channel = [&](int shift) { return a > 0 ? ((v >> shift) & 0xff) / 255.0 / a : 0; };
  return {channel(16), channel(8), channel(0), a};
}

bool is_progress_blue(const Pixel& p) { return p.r < 0.2 && p.b > 0.8 && p.g > 0.5 && p.g < 0.95; }

TEST(GtkFileIcons, TheRingGrowsClockwiseFromTheTop) {
  TempDir dir;
  GtkFileIcons icons(dir / "icons");
  const std::string picture = icons.ProgressPicture("TXT", 25);
  ASSERT_EQ(picture, dir / "icons/progress-txt-25.png");
  cairo_surface_t* surface = cairo_image_surface_create_from_png(picture.c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(surface), GtkFileIcons::kSize);
  // A quarter: the top right is done, the rest is track.
  EXPECT_TRUE(is_progress_blue(ring_pixel(surface, 45)));
  for (double at : {135.0, 225.0, 315.0}) EXPECT_FALSE(is_progress_blue(ring_pixel(surface, at))) << at;
  cairo_surface_destroy(surface);

  surface = cairo_image_surface_create_from_png(icons.ProgressPicture("txt", 0).c_str());
  for (double at : {45.0, 135.0, 225.0, 315.0}) EXPECT_FALSE(is_progress_blue(ring_pixel(surface, at))) << at;
  cairo_surface_destroy(surface);
  surface = cairo_image_surface_create_from_png(icons.ProgressPicture("txt", 100).c_str());
  for (double at : {45.0, 135.0, 225.0, 315.0}) EXPECT_TRUE(is_progress_blue(ring_pixel(surface, at))) << at;
  cairo_surface_destroy(surface);

  // A peer's odd extension names no other file.
  for (const char* odd : {"../../x", "a/b", "", "averyveryverylongextension"})
    EXPECT_EQ(icons.ProgressPicture(odd, 5), dir / "icons/progress-other-5.png") << odd;
}

TEST(GtkFileIcons, TheTwoFolderPicturesDiffer) {
  TempDir dir;
  GtkFileIcons icons(dir / "icons");
  const std::string rw = icons.FolderPicture(true), ro = icons.FolderPicture(false);
  ASSERT_EQ(rw, dir / "icons/folder-rw.png");
  ASSERT_EQ(ro, dir / "icons/folder-ro.png");
  EXPECT_NE(read_file(rw), read_file(ro));
}

TEST(GtkFileIcons, AFolderIconIsSetReadBackAndRemovedWhereTheSessionKeepsMetadata) {
  TempDir dir;
  const std::string folder = dir / "Photos";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  GtkFileIcons icons(dir / "icons");
  const std::string picture = icons.FolderPicture(false);
  EXPECT_FALSE(icons.SetCustomIcon(picture, dir / "missing"));
  if (!GtkFileIcons::MetadataOffered(folder)) {
    // Nothing set, and no error either.
    EXPECT_FALSE(icons.SetCustomIcon(picture, folder));
    GTEST_SKIP() << "this session keeps no file metadata (no metadata service such as gvfs): "
                    "a real icon cannot be set here";
  }
  auto read_back = [&] {
    GFile* file = g_file_new_for_path(folder.c_str());
    GFileInfo* info = g_file_query_info(file, "metadata::custom-icon", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::string value;
    if (info && g_file_info_has_attribute(info, "metadata::custom-icon"))
      value = g_file_info_get_attribute_string(info, "metadata::custom-icon");
    if (info) g_object_unref(info);
    g_object_unref(file);
    return value;
  };
  ASSERT_TRUE(icons.SetCustomIcon(picture, folder));
  gchar* uri = g_filename_to_uri(picture.c_str(), nullptr, nullptr);
  EXPECT_EQ(read_back(), uri);
  g_free(uri);
  ASSERT_TRUE(icons.SetCustomIcon("", folder));
  EXPECT_EQ(read_back(), "");
}

TEST(GtkFileIcons, PostedWorkRunsOnTheMainLoopInOrder) {
  TempDir dir;
  GtkFileIcons icons(dir / "icons");
  std::string order;
  icons.Post([&] { order += "a"; });
  icons.Post([&] { order += "b"; });
  EXPECT_EQ(order, "");
  EXPECT_TRUE(SpinUntil([&] { return order == "ab"; }));
}

}  // namespace
