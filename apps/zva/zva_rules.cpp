/*
 * Small helpers of the agent host that keep no state of their own. They derive the agent's names
 * from the executable's prefix, split option values, and expand or filter ';'-separated Lua path
 * lists. They also turn the exception being handled into text and choose the maker folder. Each
 * function works on its arguments alone, except DescribeCurrentException, which rethrows the
 * exception in flight.
 */
#include "zva_rules.h"

#include <exception>
#include <typeinfo>

#include <wx/filename.h>

namespace {

const char *const kSiblingPrefix = "kyr";
const char *const kOwnPrefix = "zv";

/* Splits at any of delims, keeping empty pieces inside and dropping one empty piece
 * at the end (so "" gives nothing). */
wxArrayString SplitKeepEmpty(const wxString &text, wxUniChar delim)
{
    wxArrayString pieces;
    wxString piece;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if (*it == delim) {
            pieces.Add(piece);
            piece.clear();
        } else {
            piece += *it;
        }
    }
    if (!piece.empty())
        pieces.Add(piece);
    return pieces;
}

} // namespace

AgentNames ResolveNames(const wxString &exeBase, const wxString &name)
{
    AgentNames names;
    names.appName = name;
    names.displayName = name;
    // With exeBase "kyrtool", name "kyrfoo" keeps the display name "kyrfoo" and gets the
    // application name "zvfoo". Name "zvfoo" gets the display name "kyrfoo". Any other exeBase
    // leaves both names as given.
    if (exeBase.StartsWith(kSiblingPrefix)) {
        wxString rest;
        if (name.StartsWith(kSiblingPrefix, &rest))
            names.appName = kOwnPrefix + rest;
        else if (name.StartsWith(kOwnPrefix, &rest))
            names.displayName = kSiblingPrefix + rest;
        names.effective = "kyr_agent";
        names.effectiveShort = "kyra";
    } else {
        names.effective = "zv_agent";
        names.effectiveShort = "zva";
    }
    return names;
}

bool ParseDomainVar(const wxString &spec, wxString &key, wxString &value)
{
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c". "a=" succeeds with an
    // empty value, and on failure key and value are left untouched.
    int eq = spec.Find('=');
    if (eq == wxNOT_FOUND || eq == 0)
        return false;
    key = spec.Left(static_cast<size_t>(eq));
    value = spec.Mid(static_cast<size_t>(eq) + 1);
    return true;
}

wxString StripQuotes(const wxString &text)
{
    wxString out;
    // Quotes are removed wherever they occur, not only at the ends: "'a'b\"" gives "ab".
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if (*it != '\'' && *it != '"')
            out += *it;
    }
    return out;
}

wxString MergeLuaPathList(const wxString &value, const wxString &plugins)
{
    if (plugins.empty())
        return value;
    wxArrayString pieces = SplitKeepEmpty(value, ';');
    wxArrayString names = SplitKeepEmpty(plugins, ',');
    wxString result;
    bool first = true;
    // Pieces form the outer loop and names the inner one. "/x/@/?.lua;/y/?.lua" with "a,b" gives
    // "/x/a/?.lua;/x/b/?.lua;/y/?.lua;/y/?.lua". An empty value gives "".
    for (const wxString &piece : pieces) {
        for (const wxString &name : names) {
            wxString expanded = piece;
            expanded.Replace("@", name);
            if (!first)
                result += ';';
            result += expanded;
            first = false;
        }
    }
    return result;
}

std::string LuaOwnPathWithoutRelative(const std::string &list)
{
    std::string kept;
    size_t from = 0;
    // The test uses <= so that the piece after the last ';' is also looked at. Empty pieces, as in
    // ";;", are dropped, and so are relative ones: "./?.lua;/usr/lib/?.lua;;" gives
    // "/usr/lib/?.lua".
    while (from <= list.size()) {
        size_t end = list.find(';', from);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(from, end - from);
        if (!entry.empty() && entry[0] == '/') {
            if (!kept.empty())
                kept += ';';
            kept += entry;
        }
        from = end + 1;
    }
    return kept;
}

void Tokenize(wxArrayString &list, const wxString &text, const wxString &delimiters)
{
    wxString run;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        // The list is not cleared first. Runs of delimiters give no empty entries: ",a,,b" with
        // "," appends "a" and "b".
        if (delimiters.Find(*it) != wxNOT_FOUND) {
            if (!run.empty())
                list.Add(run);
            run.clear();
        } else {
            run += *it;
        }
    }
    if (!run.empty())
        list.Add(run);
}

wxString DescribeCurrentException()
{
    try {
        // Rethrows the exception being handled; called outside a catch block, this ends the
        // program through std::terminate.
        throw;
    } catch (const std::exception &e) {
        const char *type = typeid(e).name();
        // A leading '*' in the implementation-defined type name is skipped.
        if (*type == '*')
            type++;
        return wxString::Format("std::exception of type \"%s\", what() = \"%s\"", type, e.what());
    } catch (const char *s) {
        return wxString::Format("char * exception '%s'", s != nullptr ? s : "(null)");
    } catch (const wchar_t *s) {
        return wxString::Format("wchar_t * exception '%s'", s != nullptr ? wxString(s) : wxString("(null)"));
    } catch (int v) {
        return wxString::Format("int exception %d", v);
    } catch (unsigned int v) {
        return wxString::Format("unsigned int exception %u", v);
    } catch (long v) {
        return wxString::Format("long exception %ld", v);
    } catch (unsigned long v) {
        return wxString::Format("unsigned long exception %lu", v);
    } catch (long long v) {
        return wxString::Format("long long exception %lld", v);
    } catch (unsigned long long v) {
        return wxString::Format("unsigned long long exception %llu", v);
    } catch (...) {
        return "<unknown exception>";
    }
}

wxString MakerFolder(const wxString &exeDir)
{
    wxFileName dir = wxFileName::DirName(exeDir);
    // "/opt/X/bin" has three components, so its parent "/opt/X" is tested. A single component such
    // as "/bin" is returned as it is.
    if (dir.GetDirCount() > 1) {
        wxFileName parent = dir;
        parent.RemoveLastDir();
        wxString parentPath = parent.GetPath(wxPATH_GET_VOLUME);
        if (parentPath.Contains("Corvane"))
            return parentPath;
    }
    return dir.GetPath(wxPATH_GET_VOLUME);
}
