// The font folders, looked through before fontconfig scans them. A scan
// opens every file of a folder it has no valid cache for (a <rejectfont>
// rule is applied to what the scan found, after the open), and the open of
// a FIFO waits for a writer: one such file in ~/.fonts held the atlas, and
// the shortcuts with it, for as long as it stood. Devices and sockets are
// no fonts either. Folders without any of them are scanned as ever, with
// their caches; a folder that holds one (or holds a folder that does) is
// not scanned itself: its regular files and its other folders are taken
// one by one instead, so that no font a user put beside such a file is
// lost.
#pragma once

#include <fontconfig/fontconfig.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tovalo_app::ui::host {

struct FontDirPlan {
  std::vector<std::string> folders;   // scanned whole, their subfolders included
  std::vector<std::string> files;     // the regular files of the folders that are not
  std::vector<std::string> left_out;  // FIFOs, devices, sockets: never opened
  // False when the folders held more than is looked through (a link to a
  // big tree, a deep one): they are scanned as fontconfig has them.
  bool looked_through = true;
};

inline constexpr size_t kMaxFontDirEntries = 200000;

// The plan for the font folders `roots`: links are followed, as the scan
// follows them; a root that is there but is no folder is left out.
FontDirPlan plan_font_dirs(const std::vector<std::string>& roots, size_t max_entries = kMaxFontDirEntries);

// Builds the fonts of `config`, whose configuration is loaded and whose
// fonts are not yet built, from its font folders' plan: as the
// configuration has them when nothing is left out, else from the plan's
// folders and files (fontconfig's application fonts). The plan is returned
// for the log.
FontDirPlan build_screened_fonts(FcConfig* config);

}  // namespace tovalo_app::ui::host
