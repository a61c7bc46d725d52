// Custom file icons on GTK (see GtkFileIcons.h).
#include "gtk/GtkFileIcons.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/qvlog.h"
#include "gtk/MainLoopPost.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The extension as a file-name part: lower-case letters and digits only
// (names come from peers), "other" for anything else.
std::string safe_extension(const std::string& extension) {
  std::string out;
  for (char c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // One bad character refuses the whole extension: "PNG" gives "png", but "tar.gz" gives "other"
    // because of the dot.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "other";
    out += c;
  }
  // An empty extension or one longer than 16 characters also gives "other".
  if (out.empty() || out.size() > 16) return "other";
  return out;
}

// The theme's icon for the content type guessed from the extension, or for
// a folder; null when the theme has none.
GdkPixbuf* theme_icon(const std::string& extension, bool folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  GIcon* icon = nullptr;
  if (folder) {
    icon = g_themed_icon_new("folder");
  } else {
    // The type is guessed from a made-up name with no data, so only the extension decides it.
    const std::string name = "file." + extension;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
    icon = g_content_type_get_icon(type);
    g_free(type);
    // Adds a generic name as a fallback, so the lookup can still find an icon when the theme has
    // none of the type's own names.
    g_themed_icon_append_name(G_THEMED_ICON(icon), "text-x-generic");
  }
  GdkPixbuf* pixbuf = nullptr;
  if (GtkIconInfo* info =
          gtk_icon_theme_lookup_by_gicon(theme, icon, GtkFileIcons::kSize, GTK_ICON_LOOKUP_FORCE_SIZE)) {
    pixbuf = gtk_icon_info_load_icon(info, nullptr);
    g_object_unref(info);
  }
  g_object_unref(icon);
  return pixbuf;
}

// A square surface holding the icon (transparent when there is none).
cairo_surface_t* icon_surface(GdkPixbuf* pixbuf) {
  const int s = GtkFileIcons::kSize;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s);
  if (pixbuf) {
    cairo_t* cr = cairo_create(surface);
    // Centres the icon; both offsets are 0 when it already has kSize sides.
    gdk_cairo_set_source_pixbuf(cr, pixbuf, (s - gdk_pixbuf_get_width(pixbuf)) / 2.0,
                                (s - gdk_pixbuf_get_height(pixbuf)) / 2.0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  return surface;
}

// Writes the surface as a PNG under a temporary name, then moves it in
// place, so a reader never sees half a picture.
bool write_png(cairo_surface_t* surface, const std::string& path) {
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // replaces the old picture in one step.
  const std::string temp = path + ".part";
  if (cairo_surface_write_to_png(surface, temp.c_str()) != CAIRO_STATUS_SUCCESS ||
      rename(temp.c_str(), path.c_str()) != 0) {
    // Removes any partial temporary file, whichever of the two steps failed.
    unlink(temp.c_str());
    log_error("File icons: the picture %s could not be written", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

GtkFileIcons::GtkFileIcons(const std::string& picture_folder) : folder_(picture_folder) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  // A failure is only logged; later writes into the folder then fail, and the picture methods
  // return "".
  if (g_mkdir_with_parents(folder_.c_str(), 0700) != 0)
    log_error("File icons: the picture folder %s could not be made", folder_.c_str());
}

void GtkFileIcons::Post(std::function<void()> work) { PostToMainLoop(std::move(work)); }

std::string GtkFileIcons::ProgressPicture(const std::string& extension, int percent) {
  // Clamping keeps at most 101 pictures per extension, named like "progress-pdf-42.png"; each call
  // draws and writes its file again.
  percent = std::clamp(percent, 0, 100);
  const std::string ext = safe_extension(extension);
  const std::string path = folder_ + "/progress-" + ext + "-" + std::to_string(percent) + ".png";
  GdkPixbuf* pixbuf = theme_icon(ext, false);
  cairo_surface_t* surface = icon_surface(pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  cairo_t* cr = cairo_create(surface);
  const double s = kSize, cx = s / 2, cy = s / 2;
  // With kSize 64: ring radius about 11.25, backdrop radius about 18.8, track width 3, progress
  // width 5.
  const double ring = s / 5.6888889;
  // Backdrop, track, then the progress from the top, clockwise.
  cairo_arc(cr, cx, cy, s / 3.4, 0, 2 * kPi);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.3);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy, ring, 0, 2 * kPi);
  cairo_set_line_width(cr, std::max(1.0, s / 21.33333));
  cairo_set_source_rgba(cr, 0.702, 0.702, 0.702, 0.9);
  cairo_stroke(cr);
  // Integer division truncates: 42% gives 15120 / 100 = 151 degrees; 0% draws no arc and 100% a
  // full circle.
  const int degrees = percent * 360 / 100;
  if (degrees > 0) {
    cairo_new_path(cr);
    // Starts at -pi/2, the top; angles grow clockwise because the surface's y axis points down.
    cairo_arc(cr, cx, cy, ring, -kPi / 2, -kPi / 2 + degrees * kPi / 180);
    cairo_set_line_width(cr, std::max(1.0, s / 12.8));
    cairo_set_source_rgba(cr, 0, 0.765, 1, 1);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  const bool ok = write_png(surface, path);
  cairo_surface_destroy(surface);
  return ok ? path : "";
}

std::string GtkFileIcons::FolderPicture(bool read_write) {
  // Only two fixed names, one per kind of folder, rewritten on each call.
  const std::string path = folder_ + (read_write ? "/folder-rw.png" : "/folder-ro.png");
  GdkPixbuf* pixbuf = theme_icon("", true);
  cairo_surface_t* surface = icon_surface(pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  cairo_t* cr = cairo_create(surface);
  // A badge in the lower right corner: blue with a circling arrow for a
  // folder that takes changes, grey with a lock for a read-only one.
  const double s = kSize, r = s / 6, bx = s - r - 2, by = s - r - 2;
  cairo_arc(cr, bx, by, r, 0, 2 * kPi);
  if (read_write)
    cairo_set_source_rgb(cr, 0, 0.765, 1);
  else
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, std::max(1.0, s / 32));
  if (read_write) {
    // Three quarters of a circle, clockwise from the top to the left side; the arrowhead below
    // points down from the arc's end.
    cairo_arc(cr, bx, by, r * 0.55, -kPi / 2, kPi);
    cairo_stroke(cr);
    cairo_move_to(cr, bx - r * 0.55 - r * 0.3, by - r * 0.1);
    cairo_line_to(cr, bx - r * 0.55, by + r * 0.3);
    cairo_line_to(cr, bx - r * 0.55 + r * 0.3, by - r * 0.1);
    cairo_stroke(cr);
  } else {
    // The lock's body; the half circle drawn next, from pi to 2pi, is its shackle above it.
    cairo_rectangle(cr, bx - r * 0.45, by - r * 0.05, r * 0.9, r * 0.6);
    cairo_fill(cr);
    cairo_arc(cr, bx, by - r * 0.05, r * 0.3, kPi, 2 * kPi);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  const bool ok = write_png(surface, path);
  cairo_surface_destroy(surface);
  return ok ? path : "";
}

bool GtkFileIcons::MetadataOffered(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  bool offered = false;
  // True only when the path's file system lists "metadata" among its writable attribute
  // namespaces.
  if (GFileAttributeInfoList* list = g_file_query_writable_namespaces(file, nullptr, nullptr)) {
    offered = g_file_attribute_info_list_lookup(list, "metadata") != nullptr;
    g_file_attribute_info_list_unref(list);
  }
  g_object_unref(file);
  return offered;
}

bool GtkFileIcons::SetCustomIcon(const std::string& picture, const std::string& path) {
  struct stat st;
  // lstat does not follow links, matching the NOFOLLOW flag below: the path itself must exist.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  if (!MetadataOffered(path)) {
    // The missing metadata is logged once in this object's life, not once per file.
    if (!told_no_metadata_) {
      told_no_metadata_ = true;
      log_info(0x2, "File icons: this session keeps no file metadata; no custom icons are set");
    }
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  bool ok = false;
  // An empty picture removes the custom icon: the INVALID type with a null value unsets the
  // attribute.
  if (picture.empty()) {
    ok = g_file_set_attribute(file, "metadata::custom-icon", G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                              G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
  } else if (gchar* uri = g_filename_to_uri(picture.c_str(), nullptr, &error)) {
    ok = g_file_set_attribute_string(file, "metadata::custom-icon", uri, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr,
                                     &error);
    g_free(uri);
  }
  // The error can be null here, hence the empty-text fallback.
  if (!ok) log_error("File icons: the icon of %s was not set: %s", path.c_str(), error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(file);
  return ok;
}
