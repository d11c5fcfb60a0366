/* The agent host's rules that need no application object: names, options, path
 * lists, exception texts. */
#ifndef ZVA_RULES_H
#define ZVA_RULES_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <string>

/* Names of the agent after the sibling rule: an executable whose base name begins
 * with "kyr" is the sibling product. */
struct AgentNames {
    wxString appName;        /* the application name */
    wxString displayName;    /* the display name (pid file, log name) */
    wxString effective;      /* "zv_agent" or "kyr_agent" */
    wxString effectiveShort; /* "zva" or "kyra" */
};

/* exeBase: the executable's name without folder and extension; name: the -a value or
 * the framework's application name. */
AgentNames ResolveNames(const wxString &exeBase, const wxString &name);

/* A domain variable "name=value": false when there is no '=' or it comes first. */
bool ParseDomainVar(const wxString &spec, wxString &key, wxString &value);

/* The -t value without its single and double quotes. */
wxString StripQuotes(const wxString &text);

/* Expands a ';'-separated path list with the ','-separated plug-in list: each piece
 * once per plug-in name, every "@" replaced by the name. Splitting keeps empty pieces
 * between delimiters and drops one empty piece at the end. An empty plug-in list
 * leaves the value unchanged. */
wxString MergeLuaPathList(const wxString &value, const wxString &plugins);

/* Lua's own search path (package.path or package.cpath as the interpreter made it,
 * from its built-in default or LUA_PATH / LUA_CPATH): only its absolute templates, in
 * their order, ';'-separated. A relative one ("./?.lua", "?.so") names the folder the
 * agent happened to be started from, which nobody chose as a place to load code. */
std::string LuaOwnPathWithoutRelative(const std::string &list);

/* Appends to list every maximal run of characters of text not in delimiters. */
void Tokenize(wxArrayString &list, const wxString &text, const wxString &delimiters);

/* The text for the exception being handled (call it inside a catch block):
 * "std::exception of type ..." and so on; "<unknown exception>" for other types. */
wxString DescribeCurrentException();

/* The maker folder: the executable's folder, or its parent when the folder has more
 * than one component and the parent's path contains "Corvane". */
wxString MakerFolder(const wxString &exeDir);

#endif
