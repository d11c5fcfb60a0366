/* ZvaCore::CDom: the agent's settings tree.
 *
 * Values sit under dotted keys ("app.path.work"): one or more non-empty components
 * separated by '.', no control characters, at most kMaxKeyLength bytes. A key may hold
 * a value and have longer keys below it ("app.name" and "app.name.effective"). A value
 * is text, bool or a 64-bit integer; the typed Get converts where the meaning is plain
 * (any value as text, "true"/"1" as bool, decimal text as integer) and fails otherwise.
 *
 * A tree is reference counted: New returns one reference, AddRef/Release count them,
 * the last Release frees it. A tree made with a parent is a view on the parent's
 * store below the key prefix "<name>."; it keeps the store alive. Every call is
 * thread-safe (one lock per store).
 *
 * The first root tree of the process (no parent) is the process settings tree: the
 * trace switches (log_trace.h) read "app.trace" and "app.trace+" from it.
 *
 * The agent core's own files live in plug-in folders under the working folder
 * "app.path.work": GetPluginWorkdir("diag") is <work>/diag, made (0700) on demand.
 * In the folder of the plug-in "zva_core" are the stored settings that
 * SettingRetrieve reads (kSettingsFile: "key=value" lines, '#' starts a comment) and
 * the agent-event log that AgentEventWrite appends to (kAgentEventLog). */
#ifndef ZVA_CORE_DOM_H
#define ZVA_CORE_DOM_H

#include <stdint.h>

#include <atomic>
#include <iosfwd>
#include <string>

#include <wx/string.h>

#include "zva_core/host_export.h"

struct lua_State;

namespace ZvaCore {

class CAgentEvent;

class ZVA_HOST_API CDom {
public:
    enum class Type { None, Text, Bool, Int64 };

    static const size_t kMaxKeyLength = 1024;
    static const char *const kCorePlugin;    /* "zva_core" */
    static const char *const kSettingsFile;  /* "settings" */
    static const char *const kAgentEventLog; /* "agent_events.log" */
    static const char *const kZippathKey;    /* "app.lua.zippath" */

    /* A new tree with one reference. With a parent it is the view of the parent
     * below name (which must then be a valid key); without one name is only kept.
     * A read-only tree refuses Set and Remove. Returns null on a bad name. */
    static CDom *New(const char *name = nullptr, CDom *parent = nullptr, unsigned flags = 0,
                     bool readOnly = false);

    void AddRef();
    void Release();

    const std::string &Name() const;
    unsigned Flags() const;

    /* Setters: false for a bad key or a read-only tree. */
    bool Set(const char *key, const char *text);
    bool Set(const char *key, const std::string &text);
    bool Set(const char *key, bool value);
    bool Set(const char *key, int value) { return Set(key, static_cast<int64_t>(value)); }
    bool Set(const char *key, long value);
    bool Set(const char *key, long long value);
    bool SetWx(const wxString &key, const wxString &text);
    bool SetWx(const wxString &key, bool value);
    bool SetWx(const wxString &key, int64_t value);

    /* Getters: false when the key holds no value or it does not convert; out is
     * then unchanged. */
    bool Get(const char *key, std::string &out) const;
    bool Get(const char *key, bool &out) const;
    bool Get(const char *key, int64_t &out) const;
    bool GetWx(const wxString &key, wxString &out) const;
    Type GetType(const char *key) const;

    /* Removes the value under key (keys below it stay); false when there was none. */
    bool Remove(const char *key);

    /* Every value as "key=value" lines in key order, texts with '\\', '\n' and '\r'
     * escaped, bools as true/false; a view shows its own keys without the prefix. */
    void Dump(std::ostream &out) const;

    static bool IsValidKey(const std::string &key);

    struct Store; /* the shared values of a root and its views (dom.cpp) */

    /* The plug-in's folder under "app.path.work", made with its parents (0700) when
     * missing. Empty when the working folder is unset, the plug-in name is not one
     * plain file name, or the folder cannot be made. */
    std::string GetPluginWorkdir(const char *plugin) const;
    wxString GetPluginWorkdirWx(const char *plugin) const;
    /* A file in that folder; empty under the same conditions or a bad file name. */
    std::string GetPluginFile(const char *plugin, const char *file) const;

    /* A stored setting of the agent core (kSettingsFile in the "zva_core" folder). */
    bool SettingRetrieve(const char *key, std::string &value) const;

    /* Appends the event as one line to the agent-event log. */
    bool AgentEventWrite(const CAgentEvent &event);

    /* Adds a searcher to package.searchers (after the Lua-file searcher) that finds
     * module "a.b" as "a/b.lua" or "a/b/init.lua" in the ".zve" archives listed in
     * "app.lua.zippath" (';'-separated), in list order. The searcher holds a reference
     * to this tree and reads the list at each search. */
    void RegisterLoader(lua_State *L);

private:
    CDom(Store *store, std::string prefix, std::string name, unsigned flags, bool readOnly);
    ~CDom();
    CDom(const CDom &) = delete;
    CDom &operator=(const CDom &) = delete;

    struct Value;
    bool SetValue(const char *key, Value value);
    std::string FullKey(const char *key) const;

    Store *m_store;
    std::string m_prefix;
    std::string m_name;
    unsigned m_flags;
    bool m_readOnly;
    std::atomic<int> m_refs;
};

} // namespace ZvaCore

#endif
