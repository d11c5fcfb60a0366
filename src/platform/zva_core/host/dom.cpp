/* The settings tree: one store per root, a flat map from full dotted key to value
 * under one mutex, so a key and the keys below it are neighbours in key order. Views
 * made with a parent share the store and add their prefix to every key. The store
 * counts the trees that use it and goes with the last one. The first root store is
 * the process tree of the trace switches (log_trace.cpp reads it under g_processMu). */
#include "zva_core/dom.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <ostream>

#include "dom_internal.h"
#include "fs_util.h"
#include "host_log.h"
#include "zva_core/agent_event.h"

namespace ZvaCore {

const char *const CDom::kCorePlugin = "zva_core";
const char *const CDom::kSettingsFile = "settings";
const char *const CDom::kAgentEventLog = "agent_events.log";
const char *const CDom::kZippathKey = "app.lua.zippath";

// type tells which field holds the value; a bool is kept in number as 0 or 1, so the Get overloads
// read bools and integers alike.
struct CDom::Value {
    Type type = Type::None;
    std::string text;
    int64_t number = 0; /* the bool too */
};

// The map is ordered, so all keys under one prefix form a contiguous run, which Dump relies on.
struct CDom::Store {
    std::mutex mu;
    std::map<std::string, Value> values;
    int users = 0; /* trees on this store; guarded by g_processMu */
};

namespace {

// Guards every store's users count and g_processStore; ReadProcessSetting takes it before a
// store's mu, so that is the lock order.
std::mutex g_processMu;
CDom::Store *g_processStore = nullptr;

// Only these exact spellings count; 'Yes' or 'ON' match neither list, and Get(bool) then fails.
bool IsTrueText(const std::string &s)
{
    return s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "yes" || s == "on";
}

bool IsFalseText(const std::string &s)
{
    return s == "0" || s == "false" || s == "FALSE" || s == "False" || s == "no" || s == "off";
}

// Decimal only, and the whole string must parse, so '12x', '' and out-of-range values fail. A
// leading space or tab is refused although strtoll would skip it. out is written only on success.
bool ParseInt64(const std::string &s, int64_t &out)
{
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == ' ' || s[0] == '\t')
        return false;
    out = static_cast<int64_t>(v);
    return true;
}

// A name usable as one path component: no slash, not '.' or '..', and 1 to 255 characters.
bool IsPlainName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return false;
    std::string s(name);
    return s != "." && s != ".." && s.find('/') == std::string::npos && s.size() < 256;
}

} // namespace

/* The trace switches read the process tree through this. */
bool ReadProcessSetting(const char *key, std::string &out)
{
    std::lock_guard<std::mutex> lock(g_processMu);
    if (g_processStore == nullptr)
        return false;
    std::lock_guard<std::mutex> storeLock(g_processStore->mu);
    auto it = g_processStore->values.find(key);
    // Only text entries answer; a bool or integer under the key reads as absent.
    if (it == g_processStore->values.end() || it->second.type != CDom::Type::Text)
        return false;
    out = it->second.text;
    return true;
}

// Example: 'app.lua' passes, while '.app', 'app.', 'app..lua', a control character, or more than
// kMaxKeyLength characters fail.
bool CDom::IsValidKey(const std::string &key)
{
    if (key.empty() || key.size() > kMaxKeyLength || key.front() == '.' || key.back() == '.')
        return false;
    char prev = '\0';
    for (char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        if (c == '.' && prev == '.')
            return false;
        prev = c;
    }
    return true;
}

// A root gets a new store and an empty prefix. A child shares its parent's store, with the
// parent's prefix plus its name and a dot, e.g. 'app.' and 'lua' give 'app.lua.'. A child's name
// must be a valid key, so a null name fails, and read-only is inherited. The result starts with
// one reference.
CDom *CDom::New(const char *name, CDom *parent, unsigned flags, bool readOnly)
{
    std::string n = name != nullptr ? name : "";
    Store *store;
    std::string prefix;
    if (parent != nullptr) {
        if (!IsValidKey(n))
            return nullptr;
        prefix = parent->m_prefix + n + ".";
        if (prefix.size() > kMaxKeyLength)
            return nullptr;
        store = parent->m_store;
    } else {
        store = new Store();
    }
    {
        std::lock_guard<std::mutex> lock(g_processMu);
        store->users++;
        // The first root made while no process store exists becomes it; once that store's last
        // tree goes, the next root takes its place.
        if (parent == nullptr && g_processStore == nullptr)
            g_processStore = store;
    }
    // The child holds no reference on its parent, only a count on the store, so the parent may be
    // released first.
    return new CDom(store, prefix, n, flags, readOnly || (parent != nullptr && parent->m_readOnly));
}

CDom::CDom(Store *store, std::string prefix, std::string name, unsigned flags, bool readOnly)
    : m_store(store), m_prefix(std::move(prefix)), m_name(std::move(name)), m_flags(flags),
      m_readOnly(readOnly), m_refs(1)
{
}

CDom::~CDom()
{
    bool last;
    {
        std::lock_guard<std::mutex> lock(g_processMu);
        // The store is deleted after the lock is dropped; with its count at zero, no other tree
        // can reach it.
        last = --m_store->users == 0;
        if (last && g_processStore == m_store)
            g_processStore = nullptr;
    }
    if (last)
        delete m_store;
}

void CDom::AddRef() { m_refs.fetch_add(1); }

void CDom::Release()
{
    // fetch_sub returns the old count, so 1 means this was the last reference.
    if (m_refs.fetch_sub(1) == 1)
        delete this;
}

const std::string &CDom::Name() const { return m_name; }

unsigned CDom::Flags() const { return m_flags; }

// Both the relative key and the joined key must be valid, so under prefix 'app.' the key 'lua'
// gives 'app.lua' and '.lua' gives the empty string, which callers treat as failure.
std::string CDom::FullKey(const char *key) const
{
    if (key == nullptr)
        return std::string();
    std::string full = m_prefix + key;
    return IsValidKey(key) && IsValidKey(full) ? full : std::string();
}

bool CDom::SetValue(const char *key, Value value)
{
    if (m_readOnly)
        return false;
    std::string full = FullKey(key);
    if (full.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_store->mu);
    // Overwrites any earlier value, whatever its type.
    m_store->values[full] = std::move(value);
    return true;
}

bool CDom::Set(const char *key, const char *text)
{
    if (text == nullptr)
        return false;
    return Set(key, std::string(text));
}

bool CDom::Set(const char *key, const std::string &text)
{
    Value v;
    v.type = Type::Text;
    v.text = text;
    return SetValue(key, std::move(v));
}

bool CDom::Set(const char *key, bool value)
{
    Value v;
    v.type = Type::Bool;
    v.number = value ? 1 : 0;
    return SetValue(key, std::move(v));
}

// The long and long long overloads both store Int64, so either integer width ends up as the same
// kind.
bool CDom::Set(const char *key, long value)
{
    Value v;
    v.type = Type::Int64;
    v.number = static_cast<int64_t>(value);
    return SetValue(key, std::move(v));
}

bool CDom::Set(const char *key, long long value)
{
    Value v;
    v.type = Type::Int64;
    v.number = static_cast<int64_t>(value);
    return SetValue(key, std::move(v));
}

bool CDom::SetWx(const wxString &key, const wxString &text)
{
    return Set(key.utf8_str().data(), std::string(text.utf8_str().data()));
}

bool CDom::SetWx(const wxString &key, bool value) { return Set(key.utf8_str().data(), value); }

bool CDom::SetWx(const wxString &key, int64_t value) { return Set(key.utf8_str().data(), value); }

// Any stored type reads as text: bools as 'true' or 'false', integers in decimal, e.g. 42 as '42'.
bool CDom::Get(const char *key, std::string &out) const
{
    std::string full = FullKey(key);
    if (full.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_store->mu);
    auto it = m_store->values.find(full);
    if (it == m_store->values.end())
        return false;
    const Value &v = it->second;
    switch (v.type) {
    case Type::Text:
        out = v.text;
        return true;
    case Type::Bool:
        out = v.number != 0 ? "true" : "false";
        return true;
    case Type::Int64:
        out = std::to_string(v.number);
        return true;
    case Type::None:
        break;
    }
    return false;
}

// Integers count as true when non-zero, e.g. 7 reads as true; text counts only in the spellings of
// IsTrueText and IsFalseText.
bool CDom::Get(const char *key, bool &out) const
{
    std::string full = FullKey(key);
    if (full.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_store->mu);
    auto it = m_store->values.find(full);
    if (it == m_store->values.end())
        return false;
    const Value &v = it->second;
    if (v.type == Type::Bool || v.type == Type::Int64) {
        out = v.number != 0;
        return true;
    }
    if (v.type == Type::Text && IsTrueText(v.text)) {
        out = true;
        return true;
    }
    if (v.type == Type::Text && IsFalseText(v.text)) {
        out = false;
        return true;
    }
    return false;
}

// A bool reads as 0 or 1, and text must parse whole: '42' gives 42, while '4x' fails and leaves
// out as it was.
bool CDom::Get(const char *key, int64_t &out) const
{
    std::string full = FullKey(key);
    if (full.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_store->mu);
    auto it = m_store->values.find(full);
    if (it == m_store->values.end())
        return false;
    const Value &v = it->second;
    if (v.type == Type::Bool || v.type == Type::Int64) {
        out = v.number;
        return true;
    }
    return v.type == Type::Text && ParseInt64(v.text, out);
}

bool CDom::GetWx(const wxString &key, wxString &out) const
{
    std::string text;
    if (!Get(key.utf8_str().data(), text))
        return false;
    out = wxString::FromUTF8(text.data(), text.size());
    return true;
}

// A missing key and an invalid one both give None.
CDom::Type CDom::GetType(const char *key) const
{
    std::string full = FullKey(key);
    if (full.empty())
        return Type::None;
    std::lock_guard<std::mutex> lock(m_store->mu);
    auto it = m_store->values.find(full);
    return it == m_store->values.end() ? Type::None : it->second.type;
}

bool CDom::Remove(const char *key)
{
    if (m_readOnly)
        return false;
    std::string full = FullKey(key);
    if (full.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_store->mu);
    // erase returns how many entries were removed, so an absent key gives false.
    return m_store->values.erase(full) == 1;
}

// Entries under this view's prefix are copied under the lock and written after it is released, so
// stream output never holds the store's lock. Keys are printed relative to the prefix, e.g.
// 'lua.zippath=' for a view on 'app.'.
void CDom::Dump(std::ostream &out) const
{
    std::map<std::string, Value> copy;
    {
        std::lock_guard<std::mutex> lock(m_store->mu);
        // lower_bound finds the first key not below the prefix, and the loop stops at the first
        // key that lacks it; an empty prefix takes every key.
        for (auto it = m_store->values.lower_bound(m_prefix); it != m_store->values.end(); ++it) {
            if (it->first.compare(0, m_prefix.size(), m_prefix) != 0)
                break;
            copy.emplace(it->first.substr(m_prefix.size()), it->second);
        }
    }
    for (const auto &kv : copy) {
        out << kv.first << '=';
        switch (kv.second.type) {
        case Type::Text:
            out << EscapeLine(kv.second.text);
            break;
        case Type::Bool:
            out << (kv.second.number != 0 ? "true" : "false");
            break;
        case Type::Int64:
            out << kv.second.number;
            break;
        case Type::None:
            break;
        }
        out << '\n';
    }
}

// Reads 'app.path.work' through this view's prefix and strips trailing slashes but keeps a lone
// root: '/var/w//' gives '/var/w/zva_core' and '/' gives '/zva_core'. The folder is created with
// mode 0700, and an empty string means failure.
std::string CDom::GetPluginWorkdir(const char *plugin) const
{
    std::string work;
    if (!IsPlainName(plugin) || !Get("app.path.work", work) || work.empty())
        return std::string();
    while (work.size() > 1 && work.back() == '/')
        work.pop_back();
    std::string dir = work == "/" ? "/" + std::string(plugin) : work + "/" + plugin;
    if (!MakeDirs(dir, 0700)) {
        HostLog(HostLogLevel::Error, "Unable to create folder '%s' (%s)", dir.c_str(), strerror(errno));
        return std::string();
    }
    return dir;
}

wxString CDom::GetPluginWorkdirWx(const char *plugin) const
{
    std::string dir = GetPluginWorkdir(plugin);
    return wxString::FromUTF8(dir.data(), dir.size());
}

std::string CDom::GetPluginFile(const char *plugin, const char *file) const
{
    // Checked before the workdir is looked up, so a bad file name creates no folder.
    if (!IsPlainName(file))
        return std::string();
    std::string dir = GetPluginWorkdir(plugin);
    return dir.empty() ? dir : dir + "/" + file;
}

// The settings file is read again on every call; no content is kept.
bool CDom::SettingRetrieve(const char *key, std::string &value) const
{
    if (key == nullptr || *key == '\0')
        return false;
    std::string path = GetPluginFile(kCorePlugin, kSettingsFile);
    if (path.empty())
        return false;
    std::string content;
    if (!ReadSmallFile(path, content))
        return false;
    return FindSetting(content, key, value);
}

bool CDom::AgentEventWrite(const CAgentEvent &event)
{
    std::string path = GetPluginFile(kCorePlugin, kAgentEventLog);
    if (path.empty())
        return false;
    // The event becomes one line ending in a newline, appended to the core plugin's event log.
    if (!AppendToFile(path, event.Format() + "\n", 0600)) {
        HostLog(HostLogLevel::Error, "Unable to write agent event %d to '%s' (%s)", event.EventId(),
                path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

} // namespace ZvaCore
