/* The Lua archive search path without the application object (for tests). */
#ifndef ZVA_ZIPPATH_H
#define ZVA_ZIPPATH_H

#include <wx/string.h>

/* The ';'-separated list of existing, readable archives: the fixed archives in
 * <bin>/zva_core, then the matches of every pattern of zipPath, to which the
 * extension folder's patterns are appended first. Warnings and traces go to
 * the wx log. */
wxString ExpandZippathList(const wxString &bin, const wxString &appName, const wxString &extDir,
                           wxString &zipPath);

#endif
